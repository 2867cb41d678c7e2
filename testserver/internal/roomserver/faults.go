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
