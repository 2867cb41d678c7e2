package roomserver

import (
	"bytes"
	"encoding/json"
	"io"
	"net/http"
	"os"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
	"github.com/pion/webrtc/v3/pkg/media/oggreader"
	"google.golang.org/protobuf/proto"

	"tavrin/testserver/internal/oggopus"
	"tavrin/testserver/internal/peer"
	pb "tavrin/testserver/signalpb"
)

// client is a participant made of the Go WebRTC library: it answers the server's subscriber
// offers, applies answers to its publisher offers and trickles candidates both ways.
type client struct {
	t        *testing.T
	conn     *websocket.Conn
	pub, sub *webrtc.PeerConnection
	wmu      sync.Mutex
	other    chan *pb.SignalResponse // responses that are not negotiation
	data     chan *pb.DataPacket     // received on the subscriber's "_reliable"
	subOpen  chan struct{}           // closed when the subscriber's "_reliable" is open
	done     chan struct{}
}

func newClient(t *testing.T, f *fixture, identity string) *client {
	return newClientWith(t, f, identity, peer.Config{})
}

func newClientWith(t *testing.T, f *fixture, identity string, cfg peer.Config) *client {
	api, err := peer.NewAPI(cfg)
	if err != nil {
		t.Fatal(err)
	}
	c := &client{t: t, other: make(chan *pb.SignalResponse, 64), data: make(chan *pb.DataPacket, 64), subOpen: make(chan struct{}), done: make(chan struct{})}
	if c.pub, err = api.NewPeerConnection(webrtc.Configuration{}); err != nil {
		t.Fatal(err)
	}
	if c.sub, err = api.NewPeerConnection(webrtc.Configuration{}); err != nil {
		t.Fatal(err)
	}
	c.pub.OnICECandidate(c.trickle(pb.SignalTarget_PUBLISHER))
	c.sub.OnICECandidate(c.trickle(pb.SignalTarget_SUBSCRIBER))
	c.sub.OnDataChannel(func(dc *webrtc.DataChannel) {
		if dc.Label() != "_reliable" {
			return
		}
		dc.OnOpen(func() { close(c.subOpen) })
		dc.OnMessage(func(msg webrtc.DataChannelMessage) {
			pkt := &pb.DataPacket{}
			if proto.Unmarshal(msg.Data, pkt) == nil {
				c.data <- pkt
			}
		})
	})
	var first *pb.SignalResponse
	c.conn, first = f.dial(f.token(identity, "r1"), "")
	if first.GetJoin() == nil {
		t.Fatalf("no join: %v", first)
	}
	go c.readLoop()
	t.Cleanup(func() {
		c.conn.Close()
		<-c.done
		c.pub.Close()
		c.sub.Close()
	})
	return c
}

func (c *client) send(req *pb.SignalRequest) {
	b, _ := proto.Marshal(req)
	c.wmu.Lock()
	defer c.wmu.Unlock()
	_ = c.conn.WriteMessage(websocket.BinaryMessage, b)
}

func (c *client) trickle(target pb.SignalTarget) func(*webrtc.ICECandidate) {
	return func(cand *webrtc.ICECandidate) {
		if cand == nil {
			return
		}
		b, _ := json.Marshal(cand.ToJSON())
		c.send(&pb.SignalRequest{Message: &pb.SignalRequest_Trickle{Trickle: &pb.TrickleRequest{CandidateInit: string(b), Target: target}}})
	}
}

func (c *client) readLoop() {
	defer close(c.done)
	for {
		_, data, err := c.conn.ReadMessage()
		if err != nil {
			return
		}
		resp := &pb.SignalResponse{}
		if proto.Unmarshal(data, resp) != nil {
			return
		}
		switch m := resp.Message.(type) {
		case *pb.SignalResponse_Offer:
			_ = c.sub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: m.Offer.Sdp})
			answer, err := c.sub.CreateAnswer(nil)
			if err == nil && c.sub.SetLocalDescription(answer) == nil {
				c.send(&pb.SignalRequest{Message: &pb.SignalRequest_Answer{Answer: &pb.SessionDescription{Type: "answer", Sdp: answer.SDP}}})
			}
		case *pb.SignalResponse_Answer:
			_ = c.pub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: m.Answer.Sdp})
		case *pb.SignalResponse_Trickle:
			var init webrtc.ICECandidateInit
			if json.Unmarshal([]byte(m.Trickle.CandidateInit), &init) != nil {
				continue
			}
			pc := c.pub
			if m.Trickle.Target == pb.SignalTarget_SUBSCRIBER {
				pc = c.sub
			}
			_ = pc.AddICECandidate(init)
		default:
			c.other <- resp
		}
	}
}

func (c *client) offer() {
	offer, err := c.pub.CreateOffer(nil)
	if err != nil {
		c.t.Fatal(err)
	}
	if err := c.pub.SetLocalDescription(offer); err != nil {
		c.t.Fatal(err)
	}
	c.send(&pb.SignalRequest{Message: &pb.SignalRequest_Offer{Offer: &pb.SessionDescription{Type: "offer", Sdp: offer.SDP}}})
}

// next returns the next response that is not negotiation, skipping participant updates when
// skipUpdates is set.
func (c *client) next(skipUpdates bool) *pb.SignalResponse {
	c.t.Helper()
	for {
		select {
		case resp := <-c.other:
			if skipUpdates && resp.GetUpdate() != nil {
				continue
			}
			return resp
		case <-time.After(20 * time.Second):
			c.t.Fatal("no response")
			return nil
		}
	}
}

func (c *client) waitPublished() *pb.TrackPublishedResponse {
	c.t.Helper()
	pub := c.next(true).GetTrackPublished()
	if pub == nil {
		c.t.Fatal("want track_published")
	}
	return pub
}

func (c *client) addTrack(cid string) {
	c.t.Helper()
	track, err := webrtc.NewTrackLocalStaticRTP(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2}, cid, "ST_x")
	if err != nil {
		c.t.Fatal(err)
	}
	if _, err := c.pub.AddTrack(track); err != nil {
		c.t.Fatal(err)
	}
}

// add_track is answered once an offer carrying the track has been answered, with the MIME type
// negotiated; mute changes the participant's track; a scripted fault leaves add_track
// unanswered.
func TestAddTrackAfterNegotiation(t *testing.T) {
	f := newFixture(t)
	c := newClient(t, f, "alice")
	c.addTrack("TR_client1")
	c.send(addTrack("TR_client1"))
	c.send(metadata("m0"))
	if c.next(false).GetUpdate() == nil { // nothing is published before the offer
		t.Fatal("want the metadata update first")
	}
	c.offer()
	pub := c.waitPublished()
	tr := pub.Track
	if pub.Cid != "TR_client1" || !strings.HasPrefix(tr.Sid, "TR_") || tr.Sid == "TR_client1" || tr.MimeType != "audio/opus" ||
		tr.Name != "mic" || tr.Source != pb.TrackSource_MICROPHONE || tr.Type != pb.TrackType_AUDIO {
		t.Fatalf("track_published %v", pub)
	}
	c.send(&pb.SignalRequest{Message: &pb.SignalRequest_Mute{Mute: &pb.MuteTrackRequest{Sid: tr.Sid, Muted: true}}})
	c.send(metadata("m1"))
	upd := c.next(false).GetUpdate()
	if upd == nil || len(upd.Participants[0].Tracks) != 1 || !upd.Participants[0].Tracks[0].Muted {
		t.Fatalf("participant after mute: %v", upd)
	}

	// An offer first and add_track after it: answered at once.
	c.addTrack("TR_client2")
	c.offer()
	c.send(metadata("m2"))
	if c.next(false).GetUpdate() == nil {
		t.Fatal("want the metadata update")
	}
	c.send(addTrack("TR_client2"))
	if pub := c.waitPublished(); pub.Cid != "TR_client2" {
		t.Fatalf("track_published %v", pub)
	}

	f.controlDo(http.MethodPut, "/join", JoinOptions{SubscriberPrimary: true, IgnoreAddTrack: true})
	c.addTrack("TR_client3")
	c.send(addTrack("TR_client3"))
	c.offer()
	c.send(metadata("m3"))
	if next := c.next(false); next.GetUpdate() == nil {
		t.Fatalf("add_track was answered while ignored: %v", next)
	}
}

func waitConnected(t *testing.T, pc *webrtc.PeerConnection) {
	t.Helper()
	deadline := time.Now().Add(20 * time.Second)
	for pc.ConnectionState() != webrtc.PeerConnectionStateConnected {
		if time.Now().After(deadline) {
			t.Fatalf("peer connection state %v", pc.ConnectionState())
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// One participant publishes Opus and data; the server records both and forwards the data,
// with the sender's identity, to the other participant's subscriber connection.
func TestPublishRecordAndForward(t *testing.T) {
	f := newFixture(t)
	f.srv.recorder.dir = t.TempDir()
	alice := newClient(t, f, "alice")
	bob := newClient(t, f, "bob")

	track, err := webrtc.NewTrackLocalStaticRTP(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2}, "TR_alicemic", "ST_alice")
	if err != nil {
		t.Fatal(err)
	}
	if _, err = alice.pub.AddTrack(track); err != nil {
		t.Fatal(err)
	}
	reliable, err := alice.pub.CreateDataChannel("_reliable", nil)
	if err != nil {
		t.Fatal(err)
	}
	opened := make(chan struct{})
	reliable.OnOpen(func() { close(opened) })
	alice.send(addTrack("TR_alicemic"))
	alice.offer()
	published := alice.waitPublished()
	if published.Cid != "TR_alicemic" || published.Track.MimeType != "audio/opus" {
		t.Fatalf("track_published %v", published)
	}
	waitConnected(t, alice.pub)
	select {
	case <-bob.subOpen: // the server opened it, so its side is open too
	case <-time.After(20 * time.Second):
		t.Fatal("subscriber data channel did not open")
	}
	select {
	case <-opened:
	case <-time.After(20 * time.Second):
		t.Fatal("publisher data channel did not open")
	}

	for i := 0; i < 5; i++ {
		err := track.WriteRTP(&rtp.Packet{
			Header:  rtp.Header{Version: 2, SequenceNumber: uint16(100 + i), Timestamp: uint32(960 * i), Marker: true},
			Payload: []byte{0xfc, byte(i), 0xff, 0xfe},
		})
		if err != nil {
			t.Fatal(err)
		}
	}
	topic := "news"
	pkt, _ := proto.Marshal(&pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("hello"), Topic: &topic}}})
	if err := reliable.Send(pkt); err != nil {
		t.Fatal(err)
	}

	select {
	case got := <-bob.data:
		if got.ParticipantIdentity != "alice" || string(got.GetUser().GetPayload()) != "hello" || got.GetUser().GetTopic() != "news" {
			t.Fatalf("forwarded packet %v", got)
		}
	case <-time.After(20 * time.Second):
		t.Fatal("bob got no data packet")
	}

	// The RTP packets arrive asynchronously; poll the records until all five are there.
	var rec Records
	deadline := time.Now().Add(20 * time.Second)
	for {
		resp := f.controlDo(http.MethodGet, "/records", nil)
		rec = Records{}
		_ = json.NewDecoder(resp.Body).Decode(&rec)
		resp.Body.Close()
		if len(rec.Tracks) == 1 && len(rec.Tracks[0].Packets) == 5 {
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("records %+v", rec)
		}
		time.Sleep(20 * time.Millisecond)
	}
	tr := rec.Tracks[0]
	if tr.Participant != "alice" || tr.TrackSID != published.Track.Sid || tr.MimeType != "audio/opus" {
		t.Fatalf("track record %+v", tr)
	}
	for i, p := range tr.Packets {
		if p.Seq != uint16(100+i) || p.Timestamp != uint32(960*i) || !p.Marker || p.Payload[1] != byte(i) {
			t.Fatalf("packet %d: %+v", i, p)
		}
	}
	if len(rec.Data) != 1 || rec.Data[0].Kind != "RELIABLE" || rec.Data[0].Topic != "news" || string(rec.Data[0].Payload) != "hello" {
		t.Fatalf("data records %+v", rec.Data)
	}
	if st, err := os.Stat(tr.OggFile); err != nil || st.Size() == 0 || !strings.HasSuffix(tr.OggFile, ".ogg") {
		t.Fatalf("ogg file %q: %v", tr.OggFile, err)
	}
	log, err := os.ReadFile(tr.LogFile)
	if err != nil || strings.Count(string(log), "\n") != 5 {
		t.Fatalf("packet log %q: %v", log, err)
	}

	// The track ends when the server stops; then the Ogg Opus file is complete: the headers and
	// one page with the five 20 ms packets, whose granule position counts their samples.
	f.srv.Close()
	ogg, err := os.Open(tr.OggFile)
	if err != nil {
		t.Fatal(err)
	}
	defer ogg.Close()
	r, head, err := oggreader.NewWith(ogg)
	if err != nil || head.Channels != 2 || head.PreSkip != oggopus.DefaultPreSkip || head.SampleRate != 48000 {
		t.Fatalf("identification header %+v: %v", head, err)
	}
	if tags, _, err := r.ParseNextPage(); err != nil || !strings.HasPrefix(string(tags), "OpusTags") {
		t.Fatalf("comment header %q: %v", tags, err)
	}
	audio, page, err := r.ParseNextPage()
	var want []byte
	for i := 0; i < 5; i++ {
		want = append(want, 0xfc, byte(i), 0xff, 0xfe)
	}
	if err != nil || !bytes.Equal(audio, want) || page.GranulePosition != 5*960 {
		t.Fatalf("audio page % x, %+v: %v", audio, page, err)
	}
	if _, _, err := r.ParseNextPage(); err != io.EOF {
		t.Fatalf("after the audio page: %v", err)
	}
}

// Blocking the server's ICE path disconnects a client, which reconnects once the block ends.
func TestBlockICE(t *testing.T) {
	f := newFixture(t)
	c := newClientWith(t, f, "alice", peer.Config{ICEDisconnectedMs: 300, ICEKeepaliveMs: 100, ICEFailedMs: 30000})
	states := make(chan webrtc.ICEConnectionState, 16)
	c.sub.OnICEConnectionStateChange(func(s webrtc.ICEConnectionState) { states <- s })
	waitFor := func(want webrtc.ICEConnectionState) {
		t.Helper()
		timeout := time.After(20 * time.Second)
		for {
			select {
			case s := <-states:
				if s == want {
					return
				}
			case <-timeout:
				t.Fatalf("ICE state never became %v", want)
			}
		}
	}
	if c.sub.ICEConnectionState() != webrtc.ICEConnectionStateConnected { // may precede the handler
		waitFor(webrtc.ICEConnectionStateConnected)
	}
	if resp := f.controlDo(http.MethodPost, "/faults/block-ice", map[string]int{"ms": 1500}); resp.StatusCode != http.StatusNoContent {
		t.Fatalf("POST /faults/block-ice: %d", resp.StatusCode)
	}
	waitFor(webrtc.ICEConnectionStateDisconnected)
	waitFor(webrtc.ICEConnectionStateConnected)
}
