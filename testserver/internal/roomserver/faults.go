package roomserver

import (
	"sync"

	pb "tavrin/testserver/signalpb"
)

// ValidationFault is a scripted answer of "/rtc/validate".
type ValidationFault struct {
	Status int    `json:"status"`
	Body   string `json:"body"`
}

// JoinOptions are the join response settings that tests may change.
type JoinOptions struct {
	SubscriberPrimary bool `json:"subscriberPrimary"`
	FastPublish       bool `json:"fastPublish"`
	ForceRelay        bool `json:"forceRelay"`
	// RefuseResume answers every resume with a leave that does not allow reconnecting.
	RefuseResume bool `json:"refuseResume"`
	// RefuseResumeCanReconnect makes that leave allow reconnecting (a full rejoin).
	RefuseResumeCanReconnect bool `json:"refuseResumeCanReconnect"`
	// IgnoreAddTrack leaves every add_track unanswered.
	IgnoreAddTrack bool `json:"ignoreAddTrack"`
	// ICEServers, when set, are announced instead of the server's own (a test's TURN server
	// with its credentials).
	ICEServers []ICEServerOption `json:"iceServers,omitempty"`
}

// ICEServerOption is one announced ICE server.
type ICEServerOption struct {
	URLs       []string `json:"urls"`
	Username   string   `json:"username,omitempty"`
	Credential string   `json:"credential,omitempty"`
}

// iceServers is what join and reconnect responses announce: the scripted servers, or else the
// configured ones.
func (o JoinOptions) iceServers(configured []*pb.ICEServer) []*pb.ICEServer {
	if len(o.ICEServers) == 0 {
		return configured
	}
	out := make([]*pb.ICEServer, 0, len(o.ICEServers))
	for _, s := range o.ICEServers {
		out = append(out, &pb.ICEServer{Urls: s.URLs, Username: s.Username, Credential: s.Credential})
	}
	return out
}

// faults holds what tests have scripted through the control interface.
type faults struct {
	mu       sync.Mutex
	validate *ValidationFault
	join     JoinOptions
	requests []recorded
}

// recorded is one signalling request as received.
type recorded struct {
	Identity string
	Request  *pb.SignalRequest
}

func newFaults() *faults {
	return &faults{join: JoinOptions{SubscriberPrimary: true}}
}

func (f *faults) validation() (ValidationFault, bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.validate == nil {
		return ValidationFault{}, false
	}
	return *f.validate, true
}

func (f *faults) setValidation(v *ValidationFault) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.validate = v
}

func (f *faults) joinOptions() JoinOptions {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.join
}

func (f *faults) setJoinOptions(o JoinOptions) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.join = o
}

func (f *faults) record(identity string, req *pb.SignalRequest) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.requests = append(f.requests, recorded{Identity: identity, Request: req})
}

func (f *faults) recordedRequests() []recorded {
	f.mu.Lock()
	defer f.mu.Unlock()
	return append([]recorded(nil), f.requests...)
}
