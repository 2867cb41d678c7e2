package roomserver

import (
	"io"
	"net/http"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"google.golang.org/protobuf/encoding/protojson"

	pb "tavrin/testserver/signalpb"
)

func addTrack(cid string) *pb.SignalRequest {
	return &pb.SignalRequest{Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{
		Cid: cid, Name: "mic", Type: pb.TrackType_AUDIO, Source: pb.TrackSource_MICROPHONE, Stream: "ST_x",
	}}}
}

func metadata(m string) *pb.SignalRequest {
	return &pb.SignalRequest{Message: &pb.SignalRequest_UpdateMetadata{
		UpdateMetadata: &pb.UpdateParticipantMetadata{Metadata: m},
	}}
}

func TestControlFaults(t *testing.T) {
	cases := []struct {
		name   string
		path   string
		body   any
		status int
		check  func(t *testing.T, conn *websocket.Conn)
	}{
		{"leave that allows reconnecting", "/participant/leave", map[string]any{"canReconnect": true, "reason": "SERVER_SHUTDOWN"}, 204,
			func(t *testing.T, conn *websocket.Conn) {
				l := read(t, conn).GetLeave()
				if l == nil || !l.CanReconnect || l.Reason != pb.DisconnectReason_SERVER_SHUTDOWN || l.Action != pb.LeaveRequest_RESUME {
					t.Fatalf("leave %v", l)
				}
			}},
		{"final leave", "/participant/leave", map[string]any{"reason": "PARTICIPANT_REMOVED"}, 204,
			func(t *testing.T, conn *websocket.Conn) {
				l := read(t, conn).GetLeave()
				if l == nil || l.CanReconnect || l.Reason != pb.DisconnectReason_PARTICIPANT_REMOVED {
					t.Fatalf("leave %v", l)
				}
			}},
		{"unknown reason", "/participant/leave", map[string]any{"reason": "BORED"}, 400, nil},
		{"drop", "/participant/drop", nil, 204,
			func(t *testing.T, conn *websocket.Conn) {
				expectClosed(t, conn)
			}},
		{"binary response", "/participant/send", map[string]any{"response": map[string]any{"refreshToken": "tok"}}, 204,
			func(t *testing.T, conn *websocket.Conn) {
				if got := read(t, conn).GetRefreshToken(); got != "tok" {
					t.Fatalf("refresh token %q", got)
				}
			}},
		{"text response", "/participant/send", map[string]any{"response": map[string]any{"refreshToken": "tok"}, "text": true}, 204,
			func(t *testing.T, conn *websocket.Conn) {
				_ = conn.SetReadDeadline(time.Now().Add(10 * time.Second))
				kind, data, err := conn.ReadMessage()
				for err == nil && kind == websocket.BinaryMessage { // negotiation messages
					kind, data, err = conn.ReadMessage()
				}
				if err != nil {
					t.Fatalf("read: %v", err)
				}
				resp := &pb.SignalResponse{}
				if err := protojson.Unmarshal(data, resp); err != nil || resp.GetRefreshToken() != "tok" {
					t.Fatalf("text message %q: %v", data, err)
				}
			}},
		{"malformed response", "/participant/send", map[string]any{"response": map[string]any{"noSuchField": 1}}, 400, nil},
		{"data before the subscriber channel is open", "/participant/data", map[string]any{"packet": map[string]any{"user": map[string]any{"payload": "aGk="}}}, 409, nil},
		{"data of an unknown kind", "/participant/data", map[string]any{"packet": map[string]any{}, "kind": "SOMETIMES"}, 400, nil},
		{"malformed data packet", "/participant/data", map[string]any{"packet": map[string]any{"noSuchField": 1}}, 400, nil},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			f := newFixture(t)
			conn, _ := f.dial(f.token("alice", "r1"), "")
			resp := f.controlDo(http.MethodPost, c.path+"?room=r1&identity=alice", c.body)
			if resp.StatusCode != c.status {
				t.Fatalf("status %d, want %d", resp.StatusCode, c.status)
			}
			if c.check != nil {
				c.check(t, conn)
			}
		})
	}
}

func TestControlNeedsAConnectedParticipant(t *testing.T) {
	f := newFixture(t)
	if resp := f.controlDo(http.MethodPost, "/participant/drop?room=r1&identity=nobody", nil); resp.StatusCode != 404 {
		t.Fatalf("status %d, want 404", resp.StatusCode)
	}
}

func TestRefusedResume(t *testing.T) {
	f := newFixture(t)
	tok := f.token("alice", "r1")
	conn, first := f.dial(tok, "")
	sid := first.GetJoin().GetParticipant().GetSid()
	conn.Close()
	f.controlDo(http.MethodPut, "/join", JoinOptions{SubscriberPrimary: true, RefuseResume: true})
	_, resumed := f.dial(tok, "&reconnect=1&sid="+sid)
	if l := resumed.GetLeave(); l == nil || l.CanReconnect {
		t.Fatalf("refused resume got %v, want a final leave", resumed)
	}
	f.controlDo(http.MethodPut, "/join", JoinOptions{SubscriberPrimary: true, RefuseResume: true, RefuseResumeCanReconnect: true})
	_, resumed = f.dial(tok, "&reconnect=1&sid="+sid)
	if l := resumed.GetLeave(); l == nil || !l.CanReconnect || l.Action != pb.LeaveRequest_RECONNECT {
		t.Fatalf("refused resume got %v, want a leave that allows reconnecting", resumed)
	}
}

func TestRegionSettings(t *testing.T) {
	f := newFixture(t)
	get := func(token string) (int, string) {
		req, _ := http.NewRequest(http.MethodGet, f.control.URL+"/settings/regions", nil)
		if token != "" {
			req.Header.Set("Authorization", "Bearer "+token)
		}
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		body, _ := io.ReadAll(resp.Body)
		return resp.StatusCode, string(body)
	}
	tok := f.token("alice", "r1")
	if status, _ := get(tok); status != http.StatusNotFound {
		t.Fatalf("before any answer: status %d, want 404", status)
	}
	const list = `{"regions":[{"region":"a","url":"https://a.test","distance":"1"}]}`
	if resp := f.controlDo(http.MethodPut, "/settings/regions", RegionSettingsAnswer{Status: 200, Body: list}); resp.StatusCode != http.StatusNoContent {
		t.Fatalf("put: status %d", resp.StatusCode)
	}
	if resp := f.controlDo(http.MethodPut, "/settings/regions", RegionSettingsAnswer{Status: 42}); resp.StatusCode != http.StatusBadRequest {
		t.Fatalf("put of status 42: status %d, want 400", resp.StatusCode)
	}
	cases := []struct {
		name   string
		token  string
		status int
		body   string
	}{
		{"no token", "", http.StatusUnauthorized, ""},
		{"a malformed token", "x.y.z", http.StatusUnauthorized, ""},
		{"a valid token", tok, http.StatusOK, list},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			status, body := get(c.token)
			if status != c.status || (c.body != "" && body != c.body) {
				t.Fatalf("got %d %q, want %d %q", status, body, c.status, c.body)
			}
		})
	}
	f.controlDo(http.MethodPut, "/settings/regions", RegionSettingsAnswer{Status: 500, Body: "down"})
	if status, body := get(tok); status != 500 || body != "down" {
		t.Fatalf("scripted failure: got %d %q", status, body)
	}
}
