package roomserver

import (
	"encoding/json"
	"errors"
	"strings"
	"sync"
	"time"

	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	"tavrin/testserver/internal/peer"
	pb "tavrin/testserver/signalpb"
)

const webrtcOpus = webrtc.MimeTypeOpus

// media holds the two peer connections of one participant: the publisher, on which the
// participant sends (the server answers its offers), and the subscriber, on which the server
// sends (the server offers, with its own "_reliable" and "_lossy" data channels). It outlives
// signalling connections, so that a resume finds it.
type media struct {
	srv            *Server
	room, identity string
	pub, sub       *webrtc.PeerConnection
	pubGate        *gate
	subGate        *gate
	pubWatch       *peer.GatherWatch
	subWatch       *peer.GatherWatch

	mu        sync.Mutex
	pending   map[string]*pb.TrackInfo // add_track requests not yet negotiated, by client track ID
	published map[string]*pb.TrackInfo // by client track ID
	subDC     map[pb.DataPacket_Kind]*webrtc.DataChannel
	tracks    []*trackRecorder
	closed    bool
	wg        sync.WaitGroup
}

// gate holds back trickled candidates while a description is being made and sent, so that a
// client never gets a candidate before the description it belongs to.
type gate struct {
	mu      sync.Mutex
	open    bool
	pending []*pb.SignalResponse
	send    func(*pb.SignalResponse)
}

func (g *gate) trickle(resp *pb.SignalResponse) {
	g.mu.Lock()
	if !g.open {
		g.pending = append(g.pending, resp)
		g.mu.Unlock()
		return
	}
	g.mu.Unlock()
	g.send(resp)
}

func (g *gate) shut() {
	g.mu.Lock()
	g.open = false
	g.mu.Unlock()
}

func (g *gate) release() {
	g.mu.Lock()
	pending := g.pending
	g.pending, g.open = nil, true
	g.mu.Unlock()
	for _, resp := range pending {
		g.send(resp)
	}
}

func newMedia(srv *Server, room, identity string) (*media, error) {
	m := &media{
		srv: srv, room: room, identity: identity,
		pending:   map[string]*pb.TrackInfo{},
		published: map[string]*pb.TrackInfo{},
		subDC:     map[pb.DataPacket_Kind]*webrtc.DataChannel{},
	}
	m.pubGate = &gate{send: m.signal}
	m.subGate = &gate{send: m.signal}
	var err error
	if m.pub, err = srv.api.NewPeerConnection(srv.rtcConfig()); err != nil {
		return nil, err
	}
	if m.sub, err = srv.api.NewPeerConnection(srv.rtcConfig()); err != nil {
		m.pub.Close()
		return nil, err
	}
	m.pubWatch, m.subWatch = peer.NewGatherWatch(m.pub), peer.NewGatherWatch(m.sub)
	m.pub.OnICECandidate(m.onCandidate(m.pubGate, pb.SignalTarget_PUBLISHER))
	m.sub.OnICECandidate(m.onCandidate(m.subGate, pb.SignalTarget_SUBSCRIBER))
	m.pub.OnDataChannel(func(dc *webrtc.DataChannel) {
		kind := pb.DataPacket_RELIABLE
		if dc.Label() == "_lossy" {
			kind = pb.DataPacket_LOSSY
		}
		label := dc.Label()
		dc.OnMessage(func(msg webrtc.DataChannelMessage) { m.onData(kind, label, msg) })
	})
	m.pub.OnTrack(m.onTrack)
	for kind, label := range map[pb.DataPacket_Kind]string{pb.DataPacket_RELIABLE: "_reliable", pb.DataPacket_LOSSY: "_lossy"} {
		init := &webrtc.DataChannelInit{}
		if kind == pb.DataPacket_LOSSY {
			ordered, retransmits := false, uint16(0)
			init.Ordered, init.MaxRetransmits = &ordered, &retransmits
		}
		dc, err := m.sub.CreateDataChannel(label, init)
		if err != nil {
			m.close()
			return nil, err
		}
		m.subDC[kind] = dc
	}
	return m, nil
}

// signal sends a response on the participant's current signalling connection, if any.
func (m *media) signal(resp *pb.SignalResponse) {
	if s := m.srv.rooms.session(m.room, m.identity); s != nil {
		_ = s.send(resp)
	}
}

func (m *media) onCandidate(g *gate, target pb.SignalTarget) func(*webrtc.ICECandidate) {
	return func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		init := c.ToJSON()
		text, err := json.Marshal(peer.CandidateInit{
			Candidate: init.Candidate, SDPMid: init.SDPMid, SDPMLineIndex: init.SDPMLineIndex, UsernameFragment: init.UsernameFragment,
		})
		if err != nil {
			return
		}
		g.trickle(&pb.SignalResponse{Message: &pb.SignalResponse_Trickle{Trickle: &pb.TrickleRequest{
			CandidateInit: string(text), Target: target,
		}}})
	}
}

// offerSubscriber sends the server's offer on the subscriber connection.
func (m *media) offerSubscriber(iceRestart bool) error {
	peer.WaitGathering(m.sub, m.subWatch)
	m.subGate.shut()
	defer m.subGate.release()
	offer, err := m.sub.CreateOffer(&webrtc.OfferOptions{ICERestart: iceRestart})
	if err != nil {
		return err
	}
	if err := m.sub.SetLocalDescription(offer); err != nil {
		return err
	}
	m.signal(&pb.SignalResponse{Message: &pb.SignalResponse_Offer{Offer: &pb.SessionDescription{Type: "offer", Sdp: offer.SDP}}})
	return nil
}

// answerPublisher applies the participant's offer and sends the answer.
func (m *media) answerPublisher(sdp string) error {
	peer.WaitGathering(m.pub, m.pubWatch)
	m.pubGate.shut()
	defer m.pubGate.release()
	if err := m.pub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: sdp}); err != nil {
		return err
	}
	answer, err := m.pub.CreateAnswer(nil)
	if err != nil {
		return err
	}
	if err := m.pub.SetLocalDescription(answer); err != nil {
		return err
	}
	waitReceivers(m.pub, time.Second)
	m.signal(&pb.SignalResponse{Message: &pb.SignalResponse_Answer{Answer: &pb.SessionDescription{Type: "answer", Sdp: answer.SDP}}})
	return nil
}

// waitReceivers waits, at most for limit, until every receiving transceiver with a remote track
// has started its receiver. The library starts receivers in the background after the local
// description is set, and drops packets that arrive before: a client that starts sending as
// soon as it has the answer would lose its first packets.
func waitReceivers(pc *webrtc.PeerConnection, limit time.Duration) {
	deadline := time.Now().Add(limit)
	for time.Now().Before(deadline) {
		ready := true
		for _, t := range pc.GetTransceivers() {
			d := t.Direction()
			if d != webrtc.RTPTransceiverDirectionRecvonly && d != webrtc.RTPTransceiverDirectionSendrecv {
				continue
			}
			if r := t.Receiver(); r != nil && r.Track() == nil {
				ready = false
				break
			}
		}
		if ready {
			return
		}
		time.Sleep(time.Millisecond)
	}
}

func (m *media) subscriberAnswer(sdp string) error {
	return m.sub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: sdp})
}

// addCandidate applies a trickled candidate; it reports false for one that is not on a
// loopback address, which is dropped.
func (m *media) addCandidate(t *pb.TrickleRequest) (bool, error) {
	c, err := peer.ParseCandidateInit(t.CandidateInit)
	if err != nil {
		return false, err
	}
	if c.Candidate != "" && !peer.IsLoopbackCandidate(c.Candidate) {
		return false, nil
	}
	init := webrtc.ICECandidateInit{Candidate: c.Candidate, SDPMid: c.SDPMid, SDPMLineIndex: c.SDPMLineIndex, UsernameFragment: c.UsernameFragment}
	pc := m.pub
	if t.Target == pb.SignalTarget_SUBSCRIBER {
		pc = m.sub
	}
	return true, pc.AddICECandidate(init)
}

// requestTrack notes a track asked for with add_track; it is published once an offer that
// carries it has been answered (resolveTracks).
func (m *media) requestTrack(cid string, info *pb.TrackInfo) {
	m.mu.Lock()
	defer m.mu.Unlock()
	m.pending[cid] = info
}

// resolveTracks publishes the requested tracks that the current publisher negotiation carries,
// with the MIME type of the codec the answer chose, and returns them.
func (m *media) resolveTracks() []*pb.TrackPublishedResponse {
	remote, local := m.pub.RemoteDescription(), m.pub.LocalDescription()
	if remote == nil || local == nil || local.Type != webrtc.SDPTypeAnswer {
		return nil
	}
	tracks := negotiatedTracks(remote.SDP, local.SDP)
	m.mu.Lock()
	defer m.mu.Unlock()
	var out []*pb.TrackPublishedResponse
	for cid, info := range m.pending {
		mime, ok := tracks[cid]
		if !ok {
			continue
		}
		info.MimeType = mime
		m.published[cid] = info
		delete(m.pending, cid)
		out = append(out, &pb.TrackPublishedResponse{Cid: cid, Track: proto.Clone(info).(*pb.TrackInfo)})
	}
	return out
}

func (m *media) onTrack(track *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
	m.mu.Lock()
	sid := track.ID()
	if info := m.published[track.ID()]; info != nil {
		sid = info.Sid
	} else if info := m.pending[track.ID()]; info != nil {
		sid = info.Sid
	}
	closed := m.closed
	if !closed {
		m.wg.Add(1)
	}
	m.mu.Unlock()
	if closed {
		return
	}
	defer m.wg.Done()
	// The publisher's RTCP is read as a media server reads it: its sender reports reach the
	// report stage, so that our receiver reports carry LSR and DLSR and the publisher can measure
	// the round trip.
	m.wg.Add(1)
	go func() {
		defer m.wg.Done()
		for {
			if _, _, err := receiver.ReadRTCP(); err != nil {
				return
			}
		}
	}()
	codec := track.Codec()
	rec, err := m.srv.recorder.track(m.room, m.identity, sid, strings.ToLower(codec.MimeType), codec.Channels)
	if err != nil {
		m.srv.cfg.Log.Printf("recording track %s: %v", sid, err)
		return
	}
	defer rec.close()
	for {
		pkt, _, err := track.ReadRTP()
		if err != nil {
			return
		}
		rec.packet(pkt, time.Now())
	}
}

func (m *media) onData(kind pb.DataPacket_Kind, label string, msg webrtc.DataChannelMessage) {
	arrival := time.Now()
	pkt := &pb.DataPacket{}
	var err error
	if msg.IsString {
		err = protojson.Unmarshal(msg.Data, pkt)
	} else {
		err = proto.Unmarshal(msg.Data, pkt)
	}
	if err != nil {
		m.srv.cfg.Log.Printf("room %q participant %q: undecodable data packet: %v", m.room, m.identity, err)
		return
	}
	user := pkt.GetUser()
	if user == nil {
		return
	}
	m.srv.recorder.dataPacket(m.room, m.identity, kind, label, pkt.Kind, user.GetTopic(), user.Payload, arrival)
	pkt.Kind = kind
	pkt.ParticipantIdentity = m.identity
	user.ParticipantIdentity = m.identity
	destinations := pkt.DestinationIdentities
	if len(destinations) == 0 {
		destinations = user.DestinationIdentities
	}
	out, err := proto.Marshal(pkt)
	if err != nil {
		return
	}
	for _, other := range m.srv.rooms.others(m.room, m.identity, destinations) {
		other.deliver(kind, out)
	}
}

// deliver sends an encoded data packet on the subscriber channel of the given kind.
func (m *media) deliver(kind pb.DataPacket_Kind, data []byte) {
	m.mu.Lock()
	dc := m.subDC[kind]
	m.mu.Unlock()
	if dc != nil && dc.ReadyState() == webrtc.DataChannelStateOpen {
		_ = dc.Send(data)
	}
}

// openChannel returns the subscriber channel of the kind when it is open.
func (m *media) openChannel(kind pb.DataPacket_Kind) (*webrtc.DataChannel, error) {
	m.mu.Lock()
	dc := m.subDC[kind]
	m.mu.Unlock()
	if dc == nil || dc.ReadyState() != webrtc.DataChannelStateOpen {
		return nil, errors.New("subscriber data channel not open")
	}
	return dc, nil
}

// deliverChecked sends bytes on the subscriber channel of the kind, failing when it is not open.
func (m *media) deliverChecked(kind pb.DataPacket_Kind, data []byte) error {
	dc, err := m.openChannel(kind)
	if err != nil {
		return err
	}
	return dc.Send(data)
}

// deliverText sends a text message on the subscriber channel of the kind.
func (m *media) deliverText(kind pb.DataPacket_Kind, text string) error {
	dc, err := m.openChannel(kind)
	if err != nil {
		return err
	}
	return dc.SendText(text)
}

// sendTestTrack adds an Opus track of the server's own to the subscriber connection, offers it
// and sends `packets` packets of 20 ms on it (those before the answer are dropped).
func (m *media) sendTestTrack(packets int) error {
	track, err := webrtc.NewTrackLocalStaticRTP(webrtc.RTPCodecCapability{MimeType: webrtcOpus, ClockRate: 48000, Channels: 2}, "TR_server", "ST_server")
	if err != nil {
		return err
	}
	sender, err := m.sub.AddTrack(track)
	if err != nil {
		return err
	}
	m.mu.Lock()
	if m.closed {
		m.mu.Unlock()
		return errors.New("closed")
	}
	m.wg.Add(2)
	m.mu.Unlock()
	go func() { // RTCP must be read for the interceptors to work
		defer m.wg.Done()
		buf := make([]byte, 1500)
		for {
			if _, _, err := sender.Read(buf); err != nil {
				return
			}
		}
	}()
	go func() {
		defer m.wg.Done()
		ticker := time.NewTicker(20 * time.Millisecond)
		defer ticker.Stop()
		for i := 0; i < packets; i++ {
			<-ticker.C
			m.mu.Lock()
			closed := m.closed
			m.mu.Unlock()
			if closed {
				return
			}
			pkt := &rtp.Packet{Header: rtp.Header{Version: 2, PayloadType: 111, SequenceNumber: uint16(i), Timestamp: uint32(i * 960), Marker: true}, Payload: []byte{0xf8, 0xff, 0xfe}}
			_ = track.WriteRTP(pkt)
		}
	}()
	return m.offerSubscriber(false)
}

// close closes both connections and waits for the track readers. Idempotent.
func (m *media) close() {
	m.mu.Lock()
	if m.closed {
		m.mu.Unlock()
		return
	}
	m.closed = true
	m.mu.Unlock()
	if m.pub != nil {
		peer.WaitGathering(m.pub, m.pubWatch)
		_ = m.pub.Close()
	}
	if m.sub != nil {
		peer.WaitGathering(m.sub, m.subWatch)
		_ = m.sub.Close()
	}
	m.wg.Wait()
}
