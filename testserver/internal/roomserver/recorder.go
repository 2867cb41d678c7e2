package roomserver

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sync"
	"time"

	"github.com/pion/rtp"

	"tavrin/testserver/internal/oggopus"
	pb "tavrin/testserver/signalpb"
)

// PacketRecord is one received RTP packet of a published track.
type PacketRecord struct {
	Seq       uint16 `json:"seq"`
	Timestamp uint32 `json:"ts"`
	Marker    bool   `json:"marker"`
	Payload   []byte `json:"payload"` // base64 in JSON
	Arrival   int64  `json:"arrival"` // when the server read it: Unix time in nanoseconds
}

// TrackRecord is everything received on one published track.
type TrackRecord struct {
	Room        string         `json:"room"`
	Participant string         `json:"participant"`
	TrackSID    string         `json:"trackSid"`
	MimeType    string         `json:"mimeType"`
	OggFile     string         `json:"oggFile,omitempty"`
	LogFile     string         `json:"logFile,omitempty"`
	Packets     []PacketRecord `json:"packets"`
}

// DataRecord is one received data packet: Kind is that of the channel it came on, Channel
// that channel's label, PacketKind the kind field the sender wrote into the packet.
type DataRecord struct {
	Room        string `json:"room"`
	Participant string `json:"participant"`
	Kind        string `json:"kind"`
	Channel     string `json:"channel"`
	PacketKind  string `json:"packetKind"`
	Topic       string `json:"topic,omitempty"`
	Payload     []byte `json:"payload"`
	Arrival     int64  `json:"arrival"` // Unix time in nanoseconds
}

// recorder keeps what the server receives, in memory for the control interface and, for Opus
// tracks, as an Ogg Opus file and a JSON-lines packet log in dir (when dir is set). The Ogg Opus
// file follows the RTP timestamps: packets lost on the way are filled with concealment packets
// (oggopus.RTPWriter), and packets that arrive after the gap they belong to was filled are in
// the packet log and the records only. The file is complete once the track ends (the publisher
// left or the server stopped).
type recorder struct {
	dir string

	mu     sync.Mutex
	tracks []*trackRecorder
	data   []DataRecord
}

type trackRecorder struct {
	rec     *recorder
	mu      sync.Mutex // guards info.Packets and the files
	info    TrackRecord
	oggFile *os.File
	ogg     *oggopus.Writer
	oggRTP  *oggopus.RTPWriter
	log     *os.File
}

func newRecorder(dir string) *recorder { return &recorder{dir: dir} }

// track starts the record of one track. Files are made for Opus only; channels is the count
// that the track's codec declares (2 for every Opus track negotiated over SDP).
func (r *recorder) track(room, identity, trackSID, mime string, channels uint16) (*trackRecorder, error) {
	t := &trackRecorder{rec: r, info: TrackRecord{Room: room, Participant: identity, TrackSID: trackSID, MimeType: mime, Packets: []PacketRecord{}}}
	if r.dir != "" && mime == webrtcOpus {
		base := filepath.Join(r.dir, fmt.Sprintf("%s-%s-%s", room, identity, trackSID))
		if err := t.openFiles(base, channels); err != nil {
			t.close()
			return nil, err
		}
		t.info.OggFile, t.info.LogFile = base+".ogg", base+".jsonl"
	}
	r.mu.Lock()
	r.tracks = append(r.tracks, t)
	r.mu.Unlock()
	return t, nil
}

func (t *trackRecorder) openFiles(base string, channels uint16) error {
	var err error
	if t.oggFile, err = os.Create(base + ".ogg"); err != nil {
		return err
	}
	if channels != 1 {
		channels = 2
	}
	if t.ogg, err = oggopus.New(t.oggFile, oggopus.Options{Channels: int(channels)}); err != nil {
		return err
	}
	t.oggRTP = oggopus.NewRTPWriter(t.ogg)
	t.log, err = os.Create(base + ".jsonl")
	return err
}

func (t *trackRecorder) packet(p *rtp.Packet, arrival time.Time) {
	rec := PacketRecord{Seq: p.SequenceNumber, Timestamp: p.Timestamp, Marker: p.Marker, Payload: append([]byte(nil), p.Payload...), Arrival: arrival.UnixNano()}
	t.mu.Lock()
	defer t.mu.Unlock()
	t.info.Packets = append(t.info.Packets, rec)
	if t.oggRTP != nil {
		_ = t.oggRTP.WriteRTP(p.Timestamp, p.Payload) // a refused packet stays in the log only
	}
	if t.log != nil {
		line, _ := json.Marshal(rec)
		_, _ = t.log.Write(append(line, '\n'))
	}
}

func (t *trackRecorder) close() {
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.ogg != nil {
		_ = t.ogg.Close() // the last page, with the end-of-stream flag
		t.ogg, t.oggRTP = nil, nil
	}
	if t.oggFile != nil {
		_ = t.oggFile.Close()
		t.oggFile = nil
	}
	if t.log != nil {
		_ = t.log.Close()
		t.log = nil
	}
}

func (r *recorder) dataPacket(room, identity string, kind pb.DataPacket_Kind, channel string, packetKind pb.DataPacket_Kind, topic string, payload []byte, arrival time.Time) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.data = append(r.data, DataRecord{Room: room, Participant: identity, Kind: kind.String(), Channel: channel, PacketKind: packetKind.String(), Topic: topic, Payload: payload, Arrival: arrival.UnixNano()})
}

// Records is a snapshot of everything recorded.
type Records struct {
	Tracks []TrackRecord `json:"tracks"`
	Data   []DataRecord  `json:"data"`
}

func (r *recorder) snapshot() Records {
	r.mu.Lock()
	tracks := append([]*trackRecorder(nil), r.tracks...)
	out := Records{Tracks: []TrackRecord{}, Data: append([]DataRecord{}, r.data...)}
	r.mu.Unlock()
	for _, t := range tracks {
		t.mu.Lock()
		info := t.info
		info.Packets = append([]PacketRecord{}, t.info.Packets...)
		t.mu.Unlock()
		out.Tracks = append(out.Tracks, info)
	}
	return out
}

func (r *recorder) closeAll() {
	r.mu.Lock()
	tracks := append([]*trackRecorder(nil), r.tracks...)
	r.mu.Unlock()
	for _, t := range tracks {
		t.close()
	}
}
