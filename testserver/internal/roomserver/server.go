// Package roomserver is the local room server for tests: it serves the signalling WebSocket
// "/rtc" and its validation endpoint "/rtc/validate" on loopback, checks access tokens, keeps
// rooms and participants, and offers a control interface through which tests read what it
// recorded and script faults.
package roomserver

import (
	"errors"
	"fmt"
	"log"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/pion/webrtc/v3"

	"tavrin/testserver/internal/auth"
	"tavrin/testserver/internal/peer"
	pb "tavrin/testserver/signalpb"
)

// Version is the server version announced in the join response.
const Version = "0.1.0"

// Config is the server's configuration.
type Config struct {
	APIKey    string
	APISecret []byte
	// ICEServers are announced in join and reconnect responses.
	ICEServers []*pb.ICEServer
	// Now is the clock; nil means time.Now.
	Now func() time.Time
	// Log receives the server's diagnostics; nil means the standard logger.
	Log *log.Logger
	// RecordDir receives an Ogg Opus file and a packet log per published Opus track; empty
	// keeps records in memory only.
	RecordDir string
}

// Server serves signalling and control. Create it with New.
type Server struct {
	cfg      Config
	rooms    *registry
	faults   *faults
	upgrader websocket.Upgrader
	api      *webrtc.API
	blocker  *peer.Blocker
	recorder *recorder

	mu       sync.Mutex
	sessions map[*session]struct{}
	closed   bool
	wg       sync.WaitGroup
}

// New makes a server.
func New(cfg Config) (*Server, error) {
	if cfg.APIKey == "" || len(cfg.APISecret) == 0 {
		return nil, errors.New("an API key and secret are required")
	}
	if cfg.Now == nil {
		cfg.Now = time.Now
	}
	if cfg.Log == nil {
		cfg.Log = log.Default()
	}
	blocker := peer.NewBlocker()
	api, err := peer.NewAPI(peer.Config{NACK: true, RTCPReports: true, TWCC: true, Blocker: blocker})
	if err != nil {
		return nil, err
	}
	return &Server{
		cfg:      cfg,
		api:      api,
		blocker:  blocker,
		recorder: newRecorder(cfg.RecordDir),
		rooms:    newRegistry(),
		faults:   newFaults(),
		upgrader: websocket.Upgrader{HandshakeTimeout: 10 * time.Second},
		sessions: map[*session]struct{}{},
	}, nil
}

// SignalHandler serves "/rtc" and "/rtc/validate".
func (s *Server) SignalHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/rtc", s.serveSignal)
	mux.HandleFunc("/rtc/validate", s.serveValidate)
	return mux
}

// JoinParams are the query parameters of a signalling request.
type JoinParams struct {
	Protocol      int    `json:"protocol"`
	Version       string `json:"version"`
	AutoSubscribe bool   `json:"autoSubscribe"`
	Reconnect     bool   `json:"reconnect"`
	SID           string `json:"sid"`
	SDK           string `json:"sdk"`
	OS            string `json:"os"`
}

var errBadParam = errors.New("bad query parameter")

func parseBool01(v string) (bool, error) {
	switch v {
	case "", "0", "false":
		return false, nil
	case "1", "true":
		return true, nil
	}
	return false, errBadParam
}

// ParseJoinParams reads the query of a signalling request. protocol is required.
func ParseJoinParams(r *http.Request) (JoinParams, error) {
	q := r.URL.Query()
	var p JoinParams
	var err error
	if p.Protocol, err = strconv.Atoi(q.Get("protocol")); err != nil || p.Protocol <= 0 {
		return p, fmt.Errorf("%w: protocol %q", errBadParam, q.Get("protocol"))
	}
	if p.AutoSubscribe, err = parseBool01(q.Get("auto_subscribe")); err != nil {
		return p, fmt.Errorf("%w: auto_subscribe %q", errBadParam, q.Get("auto_subscribe"))
	}
	if p.Reconnect, err = parseBool01(q.Get("reconnect")); err != nil {
		return p, fmt.Errorf("%w: reconnect %q", errBadParam, q.Get("reconnect"))
	}
	p.Version, p.SID, p.SDK, p.OS = q.Get("version"), q.Get("sid"), q.Get("sdk"), q.Get("os")
	return p, nil
}

// authorize checks the request's bearer token and parameters. On failure it has written the
// answer: 401 for a token problem, 400 for a bad parameter, each with a readable body.
func (s *Server) authorize(w http.ResponseWriter, r *http.Request) (auth.Claims, JoinParams, bool) {
	token, err := auth.BearerToken(r.Header.Get("Authorization"))
	var claims auth.Claims
	if err == nil {
		claims, err = auth.Verify(token, s.secret, s.cfg.Now())
	}
	if err != nil {
		http.Error(w, "invalid token: "+err.Error(), http.StatusUnauthorized)
		return claims, JoinParams{}, false
	}
	params, err := ParseJoinParams(r)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return claims, params, false
	}
	return claims, params, true
}

func (s *Server) secret(apiKey string) ([]byte, bool) {
	if apiKey != s.cfg.APIKey {
		return nil, false
	}
	return s.cfg.APISecret, true
}

func (s *Server) serveValidate(w http.ResponseWriter, r *http.Request) {
	if f, ok := s.faults.validation(); ok {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.WriteHeader(f.Status)
		_, _ = w.Write([]byte(f.Body))
		return
	}
	if _, _, ok := s.authorize(w, r); !ok {
		return
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	_, _ = w.Write([]byte("success"))
}

func (s *Server) serveSignal(w http.ResponseWriter, r *http.Request) {
	claims, params, ok := s.authorize(w, r)
	if !ok {
		return
	}
	conn, err := s.upgrader.Upgrade(w, r, nil)
	if err != nil {
		return // the upgrader has answered
	}
	sess := newSession(s, conn, claims, params)
	if !s.track(sess) {
		conn.Close()
		return
	}
	defer s.untrack(sess)
	sess.run()
}

func (s *Server) track(sess *session) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.closed {
		return false
	}
	s.sessions[sess] = struct{}{}
	s.wg.Add(1)
	return true
}

func (s *Server) untrack(sess *session) {
	s.mu.Lock()
	delete(s.sessions, sess)
	s.mu.Unlock()
	s.wg.Done()
}

// Close drops every signalling connection and waits for their sessions to end. Idempotent.
func (s *Server) Close() {
	s.mu.Lock()
	s.closed = true
	sessions := make([]*session, 0, len(s.sessions))
	for sess := range s.sessions {
		sessions = append(sessions, sess)
	}
	s.mu.Unlock()
	for _, sess := range sessions {
		sess.drop()
	}
	s.wg.Wait()
	for _, m := range s.rooms.allMedia() {
		m.close()
	}
	s.recorder.closeAll()
}

// rtcConfig is the configuration of the server's own peer connections: host candidates on
// loopback only, so no ICE servers.
func (s *Server) rtcConfig() webrtc.Configuration { return webrtc.Configuration{} }

// broadcast sends a participant's new state to the room's other connected participants.
func (s *Server) broadcast(room, identity string, info *pb.ParticipantInfo) {
	resp := &pb.SignalResponse{Message: &pb.SignalResponse_Update{
		Update: &pb.ParticipantUpdate{Participants: []*pb.ParticipantInfo{info}},
	}}
	for _, sess := range s.rooms.sessionsExcept(room, identity) {
		_ = sess.send(resp)
	}
}

func (s *Server) serverInfo() *pb.ServerInfo {
	return &pb.ServerInfo{Edition: pb.ServerInfo_Standard, Version: Version, Protocol: 12, NodeId: "local"}
}
