package peer

import (
	"sync"
	"time"

	"github.com/pion/webrtc/v3"
)

// GatherWatch wakes waiters whenever a peer connection's gathering state changes.
type GatherWatch struct {
	mu sync.Mutex
	ch chan struct{}
}

// NewGatherWatch installs the peer connection's gathering state handler.
func NewGatherWatch(pc *webrtc.PeerConnection) *GatherWatch {
	w := &GatherWatch{ch: make(chan struct{})}
	pc.OnICEGatheringStateChange(func(webrtc.ICEGathererState) {
		w.mu.Lock()
		close(w.ch)
		w.ch = make(chan struct{})
		w.mu.Unlock()
	})
	return w
}

func (w *GatherWatch) changed() <-chan struct{} {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.ch
}

// WaitGathering lets a started candidate gathering finish: the Go WebRTC library's ICE agent
// panics when a second gathering (an ICE restart) or a close overlaps the start of a running
// one. Gathering on loopback takes milliseconds; the bound only keeps a stuck gathering from
// holding things up.
func WaitGathering(pc *webrtc.PeerConnection, w *GatherWatch) {
	if pc.LocalDescription() == nil {
		return // nothing was started
	}
	timeout := time.NewTimer(2 * time.Second)
	defer timeout.Stop()
	for {
		changed := w.changed()
		if pc.ICEGatheringState() == webrtc.ICEGatheringStateComplete {
			return
		}
		select {
		case <-changed:
		case <-timeout.C:
			return
		}
	}
}
