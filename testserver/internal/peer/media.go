package peer

import (
	"encoding/base64"
	"errors"
	"fmt"
	"strings"
	"time"

	"github.com/pion/interceptor"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
)

// TrackOptions describe a local track that the peer sends.
type TrackOptions struct {
	TrackID   string `json:"trackId"`
	StreamID  string `json:"streamId"`
	MimeType  string `json:"mimeType"` // default "audio/opus"
	ClockRate uint32 `json:"clockRate"`
	Channels  uint16 `json:"channels"`
}

type localTrack struct {
	track  *webrtc.TrackLocalStaticRTP
	sender *webrtc.RTPSender
}

// AddTrack adds a local track whose packets the caller writes with WriteRTP or GenerateRTP.
func (p *Peer) AddTrack(o TrackOptions) error {
	if o.MimeType == "" {
		o.MimeType = webrtc.MimeTypeOpus
	}
	if o.ClockRate == 0 {
		o.ClockRate = 48000
		if !strings.HasPrefix(strings.ToLower(o.MimeType), "audio/") {
			o.ClockRate = 90000
		}
	}
	if o.Channels == 0 && strings.EqualFold(o.MimeType, webrtc.MimeTypeOpus) {
		o.Channels = 2
	}
	p.mu.Lock()
	_, exists := p.tracks[o.TrackID]
	p.mu.Unlock()
	if exists {
		return fmt.Errorf("track %q exists", o.TrackID)
	}
	track, err := webrtc.NewTrackLocalStaticRTP(
		webrtc.RTPCodecCapability{MimeType: o.MimeType, ClockRate: o.ClockRate, Channels: o.Channels},
		o.TrackID, o.StreamID)
	if err != nil {
		return err
	}
	sender, err := p.pc.AddTrack(track)
	if err != nil {
		return err
	}
	p.mu.Lock()
	p.tracks[o.TrackID] = &localTrack{track: track, sender: sender}
	p.mu.Unlock()
	p.goroutine(func() {
		p.readRTCP("sender", o.TrackID, sender.ReadRTCP)
	})
	return nil
}

// Packet is one RTP packet to send; the track fills in SSRC and payload type.
type Packet struct {
	Seq       uint16 `json:"seq"`
	Timestamp uint32 `json:"ts"`
	Marker    bool   `json:"marker"`
	Base64    string `json:"base64"`
}

func (p *Peer) localTrack(id string) (*localTrack, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.closed {
		return nil, ErrClosed
	}
	t := p.tracks[id]
	if t == nil {
		return nil, fmt.Errorf("%w: %q", ErrUnknownTrack, id)
	}
	return t, nil
}

// WriteRTP sends the given packets on a local track, in order.
func (p *Peer) WriteRTP(trackID string, packets []Packet) error {
	t, err := p.localTrack(trackID)
	if err != nil {
		return err
	}
	for _, pkt := range packets {
		payload, err := base64.StdEncoding.DecodeString(pkt.Base64)
		if err != nil {
			return fmt.Errorf("payload of packet %d: %w", pkt.Seq, err)
		}
		err = t.track.WriteRTP(&rtp.Packet{
			Header:  rtp.Header{Version: 2, SequenceNumber: pkt.Seq, Timestamp: pkt.Timestamp, Marker: pkt.Marker},
			Payload: payload,
		})
		if err != nil {
			return err
		}
	}
	return nil
}

// Generator describes a run of generated packets: Count packets of PayloadSize bytes, sequence
// numbers from FirstSeq, timestamps from FirstTS in steps of TSStep, one every IntervalMs
// (0: as fast as possible). Payload byte j of packet i is (i + j) mod 256.
type Generator struct {
	TrackID     string `json:"trackId"`
	Count       int    `json:"count"`
	PayloadSize int    `json:"payloadSize"`
	FirstSeq    uint16 `json:"firstSeq"`
	FirstTS     uint32 `json:"firstTs"`
	TSStep      uint32 `json:"tsStep"`
	IntervalMs  int    `json:"intervalMs"`
}

// GenerateRTP sends generated packets in the background and reports the end with an
// "rtpWritten" event.
func (p *Peer) GenerateRTP(g Generator) error {
	t, err := p.localTrack(g.TrackID)
	if err != nil {
		return err
	}
	if g.Count < 0 || g.PayloadSize < 0 || g.PayloadSize > 1200 {
		return errors.New("generator parameters out of range")
	}
	if !p.goroutine(func() { p.generate(t, g) }) {
		return ErrClosed
	}
	return nil
}

func (p *Peer) generate(t *localTrack, g Generator) {
	ev := RTPWrittenEvent{Event: "rtpWritten", TrackID: g.TrackID}
	var tick *time.Ticker
	if g.IntervalMs > 0 {
		tick = time.NewTicker(time.Duration(g.IntervalMs) * time.Millisecond)
		defer tick.Stop()
	}
	payload := make([]byte, g.PayloadSize)
	start := time.Now()
	defer func() {
		ev.ElapsedNs = time.Since(start).Nanoseconds()
		p.sink.Emit(ev)
	}()
	for i := 0; i < g.Count; i++ {
		if tick != nil && i > 0 {
			<-tick.C
		}
		for j := range payload {
			payload[j] = byte(i + j)
		}
		err := t.track.WriteRTP(&rtp.Packet{
			Header: rtp.Header{
				Version: 2, Marker: true,
				SequenceNumber: g.FirstSeq + uint16(i),
				Timestamp:      g.FirstTS + uint32(i)*g.TSStep,
			},
			Payload: payload,
		})
		if err != nil {
			ev.Error = err.Error()
			break
		}
		ev.Count++
	}
}

func (p *Peer) acceptTrack(track *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
	p.sink.Emit(TrackEvent{
		Event: "track", TrackID: track.ID(), StreamID: track.StreamID(), Kind: track.Kind().String(),
		MimeType: track.Codec().MimeType, SSRC: uint32(track.SSRC()), PayloadType: uint8(track.PayloadType()),
	})
	uris := map[uint8]string{}
	for _, ext := range receiver.GetParameters().HeaderExtensions {
		uris[uint8(ext.ID)] = ext.URI
	}
	id := track.ID()
	p.goroutine(func() { p.readRTCP("receiver", id, receiver.ReadRTCP) })
	p.goroutine(func() {
		for {
			pkt, _, err := track.ReadRTP()
			if err != nil {
				return
			}
			ev := RTPEvent{
				Event: "rtp", TrackID: id, SSRC: pkt.SSRC, Seq: pkt.SequenceNumber, Timestamp: pkt.Timestamp,
				Marker: pkt.Marker, PayloadType: pkt.PayloadType, Payload: describePayload(pkt.Payload),
			}
			for _, extID := range pkt.GetExtensionIDs() {
				ev.Extensions = append(ev.Extensions, Extension{
					ID: extID, URI: uris[extID], Base64: base64.StdEncoding.EncodeToString(pkt.GetExtension(extID)),
				})
			}
			p.sink.Emit(ev)
		}
	})
}

// WriteRTCP sends a compound RTCP packet given in its wire form.
func (p *Peer) WriteRTCP(raw []byte) error {
	pkts, err := rtcp.Unmarshal(raw)
	if err != nil {
		return err
	}
	return p.pc.WriteRTCP(pkts)
}

func (p *Peer) readRTCP(direction, trackID string, read func() ([]rtcp.Packet, interceptor.Attributes, error)) {
	for {
		pkts, _, err := read()
		if err != nil {
			return
		}
		ev := RTCPEvent{Event: "rtcp", Direction: direction, TrackID: trackID}
		for _, pkt := range pkts {
			ev.Packets = append(ev.Packets, describeRTCP(pkt))
		}
		p.sink.Emit(ev)
	}
}
