package roomserver

import (
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	"tavrin/testserver/internal/auth"
	pb "tavrin/testserver/signalpb"
)

const writeTimeout = 5 * time.Second

// session is one signalling connection of one participant.
type session struct {
	srv    *Server
	conn   *websocket.Conn
	claims auth.Claims
	params JoinParams

	writeMu  sync.Mutex
	dropOnce sync.Once
	left     bool // set by the read loop only
}

func newSession(srv *Server, conn *websocket.Conn, claims auth.Claims, params JoinParams) *session {
	return &session{srv: srv, conn: conn, claims: claims, params: params}
}

func (s *session) logf(format string, args ...any) {
	s.srv.cfg.Log.Printf("room %q participant %q: "+format,
		append([]any{s.claims.Room.Room, s.claims.Identity}, args...)...)
}

// send writes one response as a binary message.
func (s *session) send(resp *pb.SignalResponse) error {
	b, err := proto.Marshal(resp)
	if err != nil {
		return err
	}
	s.writeMu.Lock()
	defer s.writeMu.Unlock()
	_ = s.conn.SetWriteDeadline(time.Now().Add(writeTimeout))
	return s.conn.WriteMessage(websocket.BinaryMessage, b)
}

// sendText writes a text message, for responses that tests script in the JSON form.
func (s *session) sendText(text []byte) error {
	s.writeMu.Lock()
	defer s.writeMu.Unlock()
	_ = s.conn.SetWriteDeadline(time.Now().Add(writeTimeout))
	return s.conn.WriteMessage(websocket.TextMessage, text)
}

// drop closes the connection at once, without a close frame. Idempotent.
func (s *session) drop() {
	s.dropOnce.Do(func() { _ = s.conn.Close() })
}

func (s *session) run() {
	defer s.drop()
	room := s.claims.Room.Room
	if s.params.Reconnect {
		if !s.resume() {
			return
		}
	} else if !s.join() {
		return
	}
	for {
		kind, data, err := s.conn.ReadMessage()
		if err != nil {
			break
		}
		req := &pb.SignalRequest{}
		if kind == websocket.TextMessage {
			err = protojson.Unmarshal(data, req)
		} else {
			err = proto.Unmarshal(data, req)
		}
		if err != nil {
			s.logf("undecodable request: %v", err)
			break
		}
		s.srv.faults.record(s.claims.Identity, req)
		if s.handle(req) {
			break
		}
	}
	if !s.left {
		s.srv.rooms.detach(room, s.claims.Identity, s)
	}
}

func (s *session) join() bool {
	now := s.srv.cfg.Now()
	m, err := newMedia(s.srv, s.claims.Room.Room, s.claims.Identity)
	if err != nil {
		s.logf("creating peer connections: %v", err)
		return false
	}
	room, self, others, replaced := s.srv.rooms.join(s.claims.Room.Room, s.claims.Identity, s.claims.Name, now, s, m)
	if replaced != nil {
		if replaced.sess != nil {
			_ = replaced.sess.send(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: &pb.LeaveRequest{
				Reason: pb.DisconnectReason_DUPLICATE_IDENTITY, Action: pb.LeaveRequest_DISCONNECT,
			}}})
			replaced.sess.drop()
		}
		if replaced.media != nil {
			replaced.media.close()
		}
	}
	opts := s.srv.faults.joinOptions()
	join := &pb.JoinResponse{
		Room: room, Participant: self, OtherParticipants: others,
		ServerVersion: Version, IceServers: opts.iceServers(s.srv.cfg.ICEServers),
		SubscriberPrimary: opts.SubscriberPrimary, FastPublish: opts.FastPublish,
		ServerInfo: s.srv.serverInfo(), ClientConfiguration: clientConfiguration(opts),
	}
	if err := s.send(&pb.SignalResponse{Message: &pb.SignalResponse_Join{Join: join}}); err != nil {
		s.logf("sending join response: %v", err)
		return false
	}
	s.logf("joined as %s", self.Sid)
	s.srv.broadcast(room.Name, self.Identity, self)
	if err := m.offerSubscriber(false); err != nil {
		s.logf("subscriber offer: %v", err)
	}
	return true
}

func clientConfiguration(o JoinOptions) *pb.ClientConfiguration {
	c := &pb.ClientConfiguration{}
	if o.ForceRelay {
		c.ForceRelay = pb.ClientConfigSetting_ENABLED
	}
	return c
}

func (s *session) resume() bool {
	opts := s.srv.faults.joinOptions()
	m, ok := s.srv.rooms.resume(s.claims.Room.Room, s.claims.Identity, s.params.SID, s)
	if opts.RefuseResume || !ok {
		leave := &pb.LeaveRequest{Reason: pb.DisconnectReason_STATE_MISMATCH, Action: pb.LeaveRequest_DISCONNECT}
		if opts.RefuseResume && opts.RefuseResumeCanReconnect {
			leave.CanReconnect, leave.Action = true, pb.LeaveRequest_RECONNECT
		}
		_ = s.send(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: leave}})
		s.left = true
		return false
	}
	resp := &pb.ReconnectResponse{IceServers: opts.iceServers(s.srv.cfg.ICEServers), ClientConfiguration: clientConfiguration(opts)}
	if err := s.send(&pb.SignalResponse{Message: &pb.SignalResponse_Reconnect{Reconnect: resp}}); err != nil {
		return false
	}
	s.logf("resumed %s", s.params.SID)
	if m != nil {
		if err := m.offerSubscriber(true); err != nil {
			s.logf("subscriber ICE restart: %v", err)
		}
	}
	return true
}

// newTrackInfo describes a track that a participant asked to publish; its MIME type is filled
// in when the track has been negotiated.
func newTrackInfo(req *pb.AddTrackRequest) *pb.TrackInfo {
	t := &pb.TrackInfo{
		Sid: NewSID("TR_"), Type: req.Type, Name: req.Name, Source: req.Source,
		Width: req.Width, Height: req.Height, DisableDtx: req.DisableDtx, Stereo: req.Stereo,
		Layers: req.Layers, Encryption: req.Encryption, Stream: req.Stream,
		Simulcast: len(req.Layers) > 1,
	}
	return t
}

// publishResolved answers every add_track whose track the publisher negotiation now carries
// with track_published, and tells the other participants.
func (s *session) publishResolved(md *media) {
	room, identity := s.claims.Room.Room, s.claims.Identity
	for _, resp := range md.resolveTracks() {
		track := resp.Track
		info, ok := s.srv.rooms.update(room, identity, func(p *pb.ParticipantInfo) {
			p.Tracks = append(p.Tracks, proto.Clone(track).(*pb.TrackInfo))
			p.IsPublisher = true
		})
		if !ok {
			return
		}
		_ = s.send(&pb.SignalResponse{Message: &pb.SignalResponse_TrackPublished{TrackPublished: resp}})
		s.srv.broadcast(room, identity, info)
	}
}

// handle acts on one request and reports whether the session ends.
func (s *session) handle(req *pb.SignalRequest) bool {
	room, identity := s.claims.Room.Room, s.claims.Identity
	switch m := req.Message.(type) {
	case *pb.SignalRequest_Leave:
		md, info, left := s.srv.rooms.leave(room, identity, s)
		s.left = left
		if md != nil {
			md.close()
		}
		if info != nil {
			s.srv.broadcast(room, identity, info)
		}
		s.logf("left (reason %v)", m.Leave.GetReason())
		return true
	case *pb.SignalRequest_AddTrack:
		if s.srv.faults.joinOptions().IgnoreAddTrack {
			return false
		}
		if md := s.srv.rooms.mediaOf(room, identity); md != nil {
			md.requestTrack(m.AddTrack.Cid, newTrackInfo(m.AddTrack))
			s.publishResolved(md) // the offer may have come first
		}
	case *pb.SignalRequest_Offer:
		if md := s.srv.rooms.mediaOf(room, identity); md != nil {
			if err := md.answerPublisher(m.Offer.Sdp); err != nil {
				s.logf("answering publisher offer: %v", err)
			}
			s.publishResolved(md)
		}
	case *pb.SignalRequest_Answer:
		if md := s.srv.rooms.mediaOf(room, identity); md != nil {
			if err := md.subscriberAnswer(m.Answer.Sdp); err != nil {
				s.logf("applying subscriber answer: %v", err)
			}
		}
	case *pb.SignalRequest_Trickle:
		if md := s.srv.rooms.mediaOf(room, identity); md != nil {
			if used, err := md.addCandidate(m.Trickle); err != nil {
				s.logf("candidate %q: %v", m.Trickle.CandidateInit, err)
			} else if !used {
				s.logf("dropped a candidate that is not on loopback: %s", m.Trickle.CandidateInit)
			}
		}
	case *pb.SignalRequest_Mute:
		if info, ok := s.srv.rooms.update(room, identity, func(p *pb.ParticipantInfo) {
			for _, t := range p.Tracks {
				if t.Sid == m.Mute.Sid {
					t.Muted = m.Mute.Muted
				}
			}
		}); ok {
			s.srv.broadcast(room, identity, info)
		}
	case *pb.SignalRequest_UpdateMetadata:
		u := m.UpdateMetadata
		info, ok := s.srv.rooms.update(room, identity, func(p *pb.ParticipantInfo) {
			if u.Metadata != "" {
				p.Metadata = u.Metadata
			}
			if u.Name != "" {
				p.Name = u.Name
			}
			if len(u.Attributes) > 0 {
				if p.Attributes == nil {
					p.Attributes = map[string]string{}
				}
				for k, v := range u.Attributes {
					if v == "" {
						delete(p.Attributes, k)
					} else {
						p.Attributes[k] = v
					}
				}
			}
		})
		if ok {
			_ = s.send(&pb.SignalResponse{Message: &pb.SignalResponse_Update{
				Update: &pb.ParticipantUpdate{Participants: []*pb.ParticipantInfo{info}},
			}})
			s.srv.broadcast(room, identity, info)
		}
	}
	return false
}
