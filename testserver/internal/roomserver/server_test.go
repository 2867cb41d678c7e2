package roomserver

import (
	"bytes"
	"encoding/json"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"google.golang.org/protobuf/proto"

	"tavrin/testserver/internal/auth"
	pb "tavrin/testserver/signalpb"
)

const query = "?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux"

var secret = []byte("a test secret that is long enough")

type fixture struct {
	t       *testing.T
	srv     *Server
	signal  *httptest.Server
	control *httptest.Server
}

func newFixture(t *testing.T) *fixture {
	t.Helper()
	srv, err := New(Config{
		APIKey: "key", APISecret: secret,
		ICEServers: []*pb.ICEServer{{Urls: []string{"turn:127.0.0.1:3478"}, Username: "u", Credential: "c"}},
		Log:        log.New(io.Discard, "", 0),
	})
	if err != nil {
		t.Fatal(err)
	}
	f := &fixture{t: t, srv: srv, signal: httptest.NewServer(srv.SignalHandler()), control: httptest.NewServer(srv.ControlHandler())}
	t.Cleanup(func() {
		srv.Close()
		f.signal.Close()
		f.control.Close()
	})
	return f
}

func (f *fixture) token(identity, room string) string {
	tok, err := auth.Mint("key", secret, auth.JoinToken(identity, "", room, time.Now(), time.Hour))
	if err != nil {
		f.t.Fatal(err)
	}
	return tok
}

func (f *fixture) get(path, token string) (int, string) {
	req, _ := http.NewRequest(http.MethodGet, f.signal.URL+path, nil)
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		f.t.Fatal(err)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(body)
}

func (f *fixture) controlDo(method, path string, body any) *http.Response {
	var r io.Reader
	if body != nil {
		b, _ := json.Marshal(body)
		r = bytes.NewReader(b)
	}
	req, _ := http.NewRequest(method, f.control.URL+path, r)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		f.t.Fatal(err)
	}
	return resp
}

// dial opens "/rtc" with the given token and extra query, returning the connection and the
// first response.
func (f *fixture) dial(token, extra string) (*websocket.Conn, *pb.SignalResponse) {
	f.t.Helper()
	url := "ws" + strings.TrimPrefix(f.signal.URL, "http") + "/rtc" + query + extra
	conn, resp, err := websocket.DefaultDialer.Dial(url, http.Header{"Authorization": {"Bearer " + token}})
	if err != nil {
		status := 0
		if resp != nil {
			status = resp.StatusCode
		}
		f.t.Fatalf("dial: %v (status %d)", err, status)
	}
	f.t.Cleanup(func() { conn.Close() })
	return conn, read(f.t, conn)
}

// read returns the next response that is not part of media negotiation (offers, answers
// and candidates, which the server sends on its own after a join).
func read(t *testing.T, conn *websocket.Conn) *pb.SignalResponse {
	t.Helper()
	for {
		resp := readAny(t, conn)
		switch resp.Message.(type) {
		case *pb.SignalResponse_Offer, *pb.SignalResponse_Answer, *pb.SignalResponse_Trickle:
			continue
		}
		return resp
	}
}

func readAny(t *testing.T, conn *websocket.Conn) *pb.SignalResponse {
	t.Helper()
	_ = conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	kind, data, err := conn.ReadMessage()
	if err != nil {
		t.Fatalf("read: %v", err)
	}
	if kind != websocket.BinaryMessage {
		t.Fatalf("message type %d, want binary", kind)
	}
	resp := &pb.SignalResponse{}
	if err := proto.Unmarshal(data, resp); err != nil {
		t.Fatal(err)
	}
	return resp
}

// expectClosed reads until the connection fails; messages still queued are skipped.
func expectClosed(t *testing.T, conn *websocket.Conn) {
	t.Helper()
	_ = conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	for {
		if _, _, err := conn.ReadMessage(); err != nil {
			if ne, ok := err.(net.Error); ok && ne.Timeout() {
				t.Fatalf("connection not closed by the server: %v", err)
			}
			return
		}
	}
}

func write(t *testing.T, conn *websocket.Conn, req *pb.SignalRequest) {
	t.Helper()
	b, err := proto.Marshal(req)
	if err != nil {
		t.Fatal(err)
	}
	if err := conn.WriteMessage(websocket.BinaryMessage, b); err != nil {
		t.Fatal(err)
	}
}

func TestValidate(t *testing.T) {
	f := newFixture(t)
	good := f.token("alice", "r1")
	wrongKey, _ := auth.Mint("key", []byte("another secret"), auth.JoinToken("alice", "", "r1", time.Now(), time.Hour))
	cases := []struct {
		name, path, token string
		status            int
		body              string
	}{
		{"valid", "/rtc/validate" + query, good, 200, "success"},
		{"no token", "/rtc/validate" + query, "", 401, "invalid token: missing access token\n"},
		{"wrong secret", "/rtc/validate" + query, wrongKey, 401, "invalid token: access token signature does not match\n"},
		{"garbage", "/rtc/validate" + query, "not-a-token", 401, "invalid token: malformed access token\n"},
		{"no protocol", "/rtc/validate?auto_subscribe=0", good, 400, "bad query parameter: protocol \"\"\n"},
		{"bad auto_subscribe", "/rtc/validate?protocol=12&auto_subscribe=2", good, 400, "bad query parameter: auto_subscribe \"2\"\n"},
		{"dial without token", "/rtc" + query, "", 401, "invalid token: missing access token\n"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			status, body := f.get(c.path, c.token)
			if status != c.status || body != c.body {
				t.Fatalf("got %d %q, want %d %q", status, body, c.status, c.body)
			}
		})
	}
}

func TestScriptedValidation(t *testing.T) {
	f := newFixture(t)
	resp := f.controlDo(http.MethodPut, "/faults/validate", ValidationFault{Status: 503, Body: "down for tests"})
	if resp.StatusCode != http.StatusNoContent {
		t.Fatalf("PUT /faults/validate: %d", resp.StatusCode)
	}
	if status, body := f.get("/rtc/validate"+query, ""); status != 503 || body != "down for tests" {
		t.Fatalf("scripted answer: %d %q", status, body)
	}
	f.controlDo(http.MethodDelete, "/faults/validate", nil)
	if status, _ := f.get("/rtc/validate"+query, ""); status != 401 {
		t.Fatalf("after DELETE: %d, want 401", status)
	}
	if resp := f.controlDo(http.MethodPut, "/faults/validate", ValidationFault{Status: 42}); resp.StatusCode != 400 {
		t.Fatalf("status 42 accepted: %d", resp.StatusCode)
	}
}

func TestJoinResponse(t *testing.T) {
	f := newFixture(t)
	_, first := f.dial(f.token("alice", "r1"), "")
	j := first.GetJoin()
	if j == nil {
		t.Fatalf("first message is not a join: %v", first)
	}
	if j.Room.GetName() != "r1" || !strings.HasPrefix(j.Room.GetSid(), "RM_") || len(j.Room.GetSid()) != 15 {
		t.Errorf("room %v", j.Room)
	}
	if j.Participant.GetIdentity() != "alice" || !strings.HasPrefix(j.Participant.GetSid(), "PA_") {
		t.Errorf("participant %v", j.Participant)
	}
	if !j.SubscriberPrimary || j.FastPublish || len(j.OtherParticipants) != 0 {
		t.Errorf("subscriberPrimary %v fastPublish %v others %d", j.SubscriberPrimary, j.FastPublish, len(j.OtherParticipants))
	}
	if len(j.IceServers) != 1 || j.IceServers[0].Urls[0] != "turn:127.0.0.1:3478" || j.ServerInfo.GetProtocol() != 12 {
		t.Errorf("ice servers %v server info %v", j.IceServers, j.ServerInfo)
	}

	f.controlDo(http.MethodPut, "/join", JoinOptions{SubscriberPrimary: false, FastPublish: true, ForceRelay: true})
	_, second := f.dial(f.token("bob", "r1"), "")
	j2 := second.GetJoin()
	if j2.GetRoom().GetSid() != j.Room.GetSid() {
		t.Errorf("second join got room %v, want the same room", j2.GetRoom())
	}
	if len(j2.OtherParticipants) != 1 || j2.OtherParticipants[0].Identity != "alice" {
		t.Errorf("others %v", j2.OtherParticipants)
	}
	if j2.SubscriberPrimary || !j2.FastPublish || j2.ClientConfiguration.GetForceRelay() != pb.ClientConfigSetting_ENABLED {
		t.Errorf("scripted join options not applied: %v", j2)
	}
}

// The other participants learn of a join, a metadata change and a leave.
func TestParticipantUpdatesReachOthers(t *testing.T) {
	f := newFixture(t)
	alice, _ := f.dial(f.token("alice", "r1"), "")
	bob, _ := f.dial(f.token("bob", "r1"), "")
	steps := []struct {
		name  string
		act   func()
		state pb.ParticipantInfo_State
		meta  string
	}{
		{"join", func() {}, pb.ParticipantInfo_JOINED, ""},
		{"metadata", func() { write(t, bob, metadata("busy")) }, pb.ParticipantInfo_JOINED, "busy"},
		{"leave", func() {
			write(t, bob, &pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
		}, pb.ParticipantInfo_DISCONNECTED, "busy"},
	}
	var version uint32
	for _, st := range steps {
		st.act()
		upd := read(t, alice).GetUpdate()
		if upd == nil || len(upd.Participants) != 1 {
			t.Fatalf("%s: want a participant update, got %v", st.name, upd)
		}
		p := upd.Participants[0]
		if p.Identity != "bob" || p.State != st.state || p.Metadata != st.meta || p.Version <= version {
			t.Fatalf("%s: update %v (previous version %d)", st.name, p, version)
		}
		version = p.Version
	}
}

func TestDuplicateIdentityReplacesTheFirstSession(t *testing.T) {
	f := newFixture(t)
	first, _ := f.dial(f.token("alice", "r1"), "")
	f.dial(f.token("alice", "r1"), "")
	leave := read(t, first).GetLeave()
	if leave == nil || leave.Reason != pb.DisconnectReason_DUPLICATE_IDENTITY || leave.CanReconnect {
		t.Fatalf("first session got %v, want a leave for a duplicate identity", leave)
	}
}

func TestResume(t *testing.T) {
	f := newFixture(t)
	tok := f.token("alice", "r1")
	conn, first := f.dial(tok, "")
	sid := first.GetJoin().GetParticipant().GetSid()
	conn.Close()

	_, resumed := f.dial(tok, "&reconnect=1&sid="+sid)
	if resumed.GetReconnect() == nil || len(resumed.GetReconnect().IceServers) != 1 {
		t.Fatalf("resume got %v, want a reconnect response", resumed)
	}
	_, refused := f.dial(tok, "&reconnect=1&sid=PA_unknown")
	if l := refused.GetLeave(); l == nil || l.CanReconnect {
		t.Fatalf("resume of an unknown SID got %v, want a leave", refused)
	}
}

func TestMetadataAndLeave(t *testing.T) {
	f := newFixture(t)
	conn, _ := f.dial(f.token("alice", "r1"), "")
	write(t, conn, &pb.SignalRequest{Message: &pb.SignalRequest_UpdateMetadata{
		UpdateMetadata: &pb.UpdateParticipantMetadata{Metadata: "m1", Attributes: map[string]string{"a": "1"}},
	}})
	upd := read(t, conn).GetUpdate()
	if upd == nil || len(upd.Participants) != 1 {
		t.Fatalf("want a participant update, got %v", upd)
	}
	p := upd.Participants[0]
	if p.Metadata != "m1" || p.Attributes["a"] != "1" || p.Version != 2 {
		t.Fatalf("update %v", p)
	}
	write(t, conn, &pb.SignalRequest{Message: &pb.SignalRequest_Leave{
		Leave: &pb.LeaveRequest{Reason: pb.DisconnectReason_CLIENT_INITIATED},
	}})
	expectClosed(t, conn)
	var rooms []RoomView
	resp := f.controlDo(http.MethodGet, "/rooms", nil)
	_ = json.NewDecoder(resp.Body).Decode(&rooms)
	if len(rooms) != 1 || len(rooms[0].Participants) != 0 {
		t.Fatalf("rooms after leave: %+v", rooms)
	}
	var reqs []struct {
		Identity string          `json:"identity"`
		Request  json.RawMessage `json:"request"`
	}
	resp = f.controlDo(http.MethodGet, "/requests", nil)
	_ = json.NewDecoder(resp.Body).Decode(&reqs)
	if len(reqs) != 2 || reqs[0].Identity != "alice" || !strings.Contains(string(reqs[1].Request), "CLIENT_INITIATED") {
		t.Fatalf("recorded requests: %+v", reqs)
	}
}

func TestMintThroughControl(t *testing.T) {
	f := newFixture(t)
	resp := f.controlDo(http.MethodPost, "/token", TokenRequest{Identity: "carol", Room: "r2"})
	var out struct{ Token string }
	if err := json.NewDecoder(resp.Body).Decode(&out); err != nil || out.Token == "" {
		t.Fatalf("POST /token: %d %v", resp.StatusCode, err)
	}
	if status, _ := f.get("/rtc/validate"+query, out.Token); status != 200 {
		t.Fatalf("minted token rejected: %d", status)
	}
	if resp := f.controlDo(http.MethodPost, "/token", TokenRequest{Identity: "carol"}); resp.StatusCode != 400 {
		t.Fatalf("token without room: %d", resp.StatusCode)
	}
}
