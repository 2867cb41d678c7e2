package roomserver

import (
	"encoding/json"
	"net/http"
	"sync"
	"time"

	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	"tavrin/testserver/internal/auth"
	pb "tavrin/testserver/signalpb"
)

// ControlHandler serves the control interface, meant for a loopback listener of its own:
//
//	GET  /healthz            "ok"
//	GET  /rooms              rooms and participants as JSON
//	GET  /requests           every signalling request received: [{identity, request}], the
//	                         request in the protobuf JSON form
//	GET  /records            {tracks: [{room, participant, trackSid, mimeType, oggFile, logFile,
//	                         packets: [{seq, ts, marker, payload}]}], data: [{room,
//	                         participant, kind, topic, payload}]}, payloads in base64
//	POST /token              {identity, name, room, ttlSeconds} → {token}: a join token
//	PUT  /faults/validate    {status, body}: "/rtc/validate" answers with these from now on
//	DELETE /faults/validate  "/rtc/validate" checks tokens again
//	PUT  /join               {subscriberPrimary, fastPublish, forceRelay, refuseResume,
//	                         refuseResumeCanReconnect, ignoreAddTrack, iceServers: [{urls,
//	                         username, credential}]} for later joins, resumes
//	                         and requests
//	POST /faults/block-ice   {ms}: the server's peer connections neither send nor receive UDP
//	                         for ms milliseconds (0 lifts a block)
//	POST /faults/udp-loss    {percent}: from now on each UDP datagram of the server's peer
//	                         connections, in either direction, is lost with this probability
//	                         (0 ends the loss)
//	POST /participant/drop?room=R&identity=I    closes the signalling connection at once
//	POST /participant/leave?room=R&identity=I   {canReconnect, reason}: sends a leave; reason is
//	                                            a DisconnectReason name
//	POST /participant/send?room=R&identity=I    {response, text}: sends a SignalResponse given
//	                                            in the protobuf JSON form, as a binary message
//	                                            or, with text true, as that JSON in a text one
//	POST /participant/data?room=R&identity=I    {packet, kind, text}: sends a DataPacket given in
//	                                            the protobuf JSON form, unchanged, on the
//	                                            participant's subscriber channel of kind
//	                                            ("RELIABLE" or "LOSSY"), binary or, with text
//	                                            true, as that JSON in a text message
//	POST /participant/media?room=R&identity=I   {packets}: adds an Opus track of the server's
//	                                            own to the participant's subscriber connection,
//	                                            offers it and sends that many 20 ms packets
//	PUT  /settings/regions   {status, body}: what GET /settings/regions answers from now on
//	GET  /settings/regions   the hosted service's region list for clients that the tests point
//	                         here: 401 without a valid bearer token, else the scripted status and
//	                         body (404 before any is set)
func (s *Server) ControlHandler() http.Handler {
	mux := http.NewServeMux()
	regions := &regionSettings{}
	mux.HandleFunc("/settings/regions", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			token, err := auth.BearerToken(r.Header.Get("Authorization"))
			if err == nil {
				_, err = auth.Verify(token, s.secret, s.cfg.Now())
			}
			if err != nil {
				http.Error(w, "invalid token: "+err.Error(), http.StatusUnauthorized)
				return
			}
			a, ok := regions.get()
			if !ok {
				http.Error(w, "no region settings", http.StatusNotFound)
				return
			}
			w.Header().Set("Content-Type", "application/json")
			w.WriteHeader(a.Status)
			_, _ = w.Write([]byte(a.Body))
		case http.MethodPut:
			var a RegionSettingsAnswer
			if !readJSON(w, r, &a) {
				return
			}
			if a.Status < 100 || a.Status > 599 {
				http.Error(w, "status out of range", http.StatusBadRequest)
				return
			}
			regions.set(a)
			w.WriteHeader(http.StatusNoContent)
		default:
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		_, _ = w.Write([]byte("ok"))
	})
	mux.HandleFunc("/rooms", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		writeJSON(w, s.rooms.view())
	})
	mux.HandleFunc("/requests", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		type entry struct {
			Identity string          `json:"identity"`
			Request  json.RawMessage `json:"request"`
		}
		out := []entry{}
		for _, rec := range s.faults.recordedRequests() {
			b, err := protojson.Marshal(rec.Request)
			if err != nil {
				http.Error(w, err.Error(), http.StatusInternalServerError)
				return
			}
			out = append(out, entry{Identity: rec.Identity, Request: b})
		}
		writeJSON(w, out)
	})
	mux.HandleFunc("/records", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		writeJSON(w, s.recorder.snapshot())
	})
	mux.HandleFunc("/token", s.serveMint)
	mux.HandleFunc("/faults/validate", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodPut:
			var f ValidationFault
			if !readJSON(w, r, &f) {
				return
			}
			if f.Status < 100 || f.Status > 599 {
				http.Error(w, "status out of range", http.StatusBadRequest)
				return
			}
			s.faults.setValidation(&f)
		case http.MethodDelete:
			s.faults.setValidation(nil)
		default:
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	})
	mux.HandleFunc("/faults/block-ice", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		var req struct {
			Ms int `json:"ms"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		if req.Ms < 0 {
			http.Error(w, "ms must not be negative", http.StatusBadRequest)
			return
		}
		s.blocker.Block(time.Duration(req.Ms) * time.Millisecond)
		w.WriteHeader(http.StatusNoContent)
	})
	mux.HandleFunc("/faults/udp-loss", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		var req struct {
			Percent float64 `json:"percent"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		if req.Percent < 0 || req.Percent > 100 {
			http.Error(w, "percent must be between 0 and 100", http.StatusBadRequest)
			return
		}
		s.blocker.SetLoss(req.Percent / 100)
		w.WriteHeader(http.StatusNoContent)
	})
	mux.HandleFunc("/join", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, s.faults.joinOptions())
		case http.MethodPut:
			var o JoinOptions
			if !readJSON(w, r, &o) {
				return
			}
			s.faults.setJoinOptions(o)
			w.WriteHeader(http.StatusNoContent)
		default:
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/participant/drop", s.participantAction(func(w http.ResponseWriter, r *http.Request, sess *session) {
		sess.drop()
		w.WriteHeader(http.StatusNoContent)
	}))
	mux.HandleFunc("/participant/leave", s.participantAction(func(w http.ResponseWriter, r *http.Request, sess *session) {
		var req struct {
			CanReconnect bool   `json:"canReconnect"`
			Reason       string `json:"reason"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		reason := pb.DisconnectReason_UNKNOWN_REASON
		if req.Reason != "" {
			v, ok := pb.DisconnectReason_value[req.Reason]
			if !ok {
				http.Error(w, "unknown reason "+req.Reason, http.StatusBadRequest)
				return
			}
			reason = pb.DisconnectReason(v)
		}
		action := pb.LeaveRequest_DISCONNECT
		if req.CanReconnect {
			action = pb.LeaveRequest_RESUME
		}
		leave := &pb.LeaveRequest{CanReconnect: req.CanReconnect, Reason: reason, Action: action}
		if err := sess.send(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: leave}}); err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	}))
	mux.HandleFunc("/participant/send", s.participantAction(func(w http.ResponseWriter, r *http.Request, sess *session) {
		var req struct {
			Response json.RawMessage `json:"response"`
			Text     bool            `json:"text"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		resp := &pb.SignalResponse{}
		if err := protojson.Unmarshal(req.Response, resp); err != nil {
			http.Error(w, "bad response: "+err.Error(), http.StatusBadRequest)
			return
		}
		var err error
		if req.Text {
			err = sess.sendText(req.Response)
		} else {
			err = sess.send(resp)
		}
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	}))
	mux.HandleFunc("/participant/data", s.participantAction(func(w http.ResponseWriter, r *http.Request, sess *session) {
		var req struct {
			Packet json.RawMessage `json:"packet"`
			Kind   string          `json:"kind"`
			Text   bool            `json:"text"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		kind := pb.DataPacket_RELIABLE
		if req.Kind != "" {
			v, ok := pb.DataPacket_Kind_value[req.Kind]
			if !ok {
				http.Error(w, "unknown kind "+req.Kind, http.StatusBadRequest)
				return
			}
			kind = pb.DataPacket_Kind(v)
		}
		pkt := &pb.DataPacket{}
		if err := protojson.Unmarshal(req.Packet, pkt); err != nil {
			http.Error(w, "bad packet: "+err.Error(), http.StatusBadRequest)
			return
		}
		md := s.rooms.mediaOf(sess.claims.Room.Room, sess.claims.Identity)
		if md == nil {
			http.Error(w, "participant has no media", http.StatusNotFound)
			return
		}
		var err error
		if req.Text {
			err = md.deliverText(kind, string(req.Packet))
		} else {
			var out []byte
			if out, err = proto.Marshal(pkt); err == nil {
				err = md.deliverChecked(kind, out)
			}
		}
		if err != nil {
			http.Error(w, err.Error(), http.StatusConflict)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	}))
	mux.HandleFunc("/participant/media", s.participantAction(func(w http.ResponseWriter, r *http.Request, sess *session) {
		var req struct {
			Packets int `json:"packets"`
		}
		if !readJSON(w, r, &req) {
			return
		}
		md := s.rooms.mediaOf(sess.claims.Room.Room, sess.claims.Identity)
		if md == nil {
			http.Error(w, "participant has no media", http.StatusNotFound)
			return
		}
		if err := md.sendTestTrack(req.Packets); err != nil {
			http.Error(w, err.Error(), http.StatusConflict)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	}))
	return mux
}

// RegionSettingsAnswer is the scripted answer of GET /settings/regions.
type RegionSettingsAnswer struct {
	Status int    `json:"status"`
	Body   string `json:"body"`
}

// regionSettings holds the scripted region answer of one control handler.
type regionSettings struct {
	mu     sync.Mutex
	answer *RegionSettingsAnswer
}

func (r *regionSettings) get() (RegionSettingsAnswer, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.answer == nil {
		return RegionSettingsAnswer{}, false
	}
	return *r.answer, true
}

func (r *regionSettings) set(a RegionSettingsAnswer) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.answer = &a
}

// participantAction runs action on the session of the participant named by the query
// parameters room and identity; 404 when it has none.
func (s *Server) participantAction(action func(http.ResponseWriter, *http.Request, *session)) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		q := r.URL.Query()
		sess := s.rooms.session(q.Get("room"), q.Get("identity"))
		if sess == nil {
			http.Error(w, "no connected participant "+q.Get("identity")+" in room "+q.Get("room"), http.StatusNotFound)
			return
		}
		action(w, r, sess)
	}
}

// TokenRequest asks the control interface for a join token.
type TokenRequest struct {
	Identity   string `json:"identity"`
	Name       string `json:"name"`
	Room       string `json:"room"`
	TTLSeconds int    `json:"ttlSeconds"`
}

func (s *Server) serveMint(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	var req TokenRequest
	if !readJSON(w, r, &req) {
		return
	}
	if req.Identity == "" || req.Room == "" {
		http.Error(w, "identity and room are required", http.StatusBadRequest)
		return
	}
	ttl := time.Duration(req.TTLSeconds) * time.Second
	if ttl <= 0 {
		ttl = time.Hour
	}
	tok, err := auth.Mint(s.cfg.APIKey, s.cfg.APISecret, auth.JoinToken(req.Identity, req.Name, req.Room, s.cfg.Now(), ttl))
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	writeJSON(w, map[string]string{"token": tok})
}

func writeJSON(w http.ResponseWriter, v any) {
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(v)
}

func readJSON(w http.ResponseWriter, r *http.Request, v any) bool {
	dec := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20))
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		http.Error(w, "bad request body: "+err.Error(), http.StatusBadRequest)
		return false
	}
	return true
}
