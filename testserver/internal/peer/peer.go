// Package peer wraps one peer connection of the Go WebRTC library for the test peer: it gathers
// and accepts loopback candidates only, reports everything that happens as events to a Sink,
// and offers the operations that interop tests script (descriptions, candidates, data
// channels, RTP and RTCP, ICE restarts, dropped packets).
package peer

import (
	"errors"
	"fmt"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/webrtc/v3"
)

// Peer is one peer connection and the state the test peer keeps about it.
type Peer struct {
	pc    *webrtc.PeerConnection
	watch *GatherWatch
	sink  Sink
	drop  *dropper
	block *Blocker

	echo         atomic.Bool
	remoteSetAtN atomic.Int64 // unix nanoseconds of the last applied remote description, 0 if none

	mu       sync.Mutex
	channels map[string]*channel
	tracks   map[string]*localTrack
	closed   bool
	wg       sync.WaitGroup // goroutines that read channels, tracks and RTCP
}

var (
	// ErrClosed is returned by every operation after Close.
	ErrClosed = errors.New("peer connection closed")
	// ErrUnknownChannel names a data channel label that this peer does not have (open).
	ErrUnknownChannel = errors.New("unknown data channel")
	// ErrUnknownTrack names a local track ID that this peer does not have.
	ErrUnknownTrack = errors.New("unknown track")
)

// New creates a peer connection with the given settings and wires its events to sink.
func New(cfg Config, sink Sink) (*Peer, error) {
	cfg.Blocker = NewBlocker()
	p := &Peer{
		block:    cfg.Blocker,
		sink:     sink,
		channels: map[string]*channel{},
		tracks:   map[string]*localTrack{},
	}
	p.drop = newDropper(func(outgoing bool, ssrc uint32, seq uint16) {
		dir := "recv"
		if outgoing {
			dir = "send"
		}
		sink.Emit(DroppedEvent{Event: "dropped", Direction: dir, SSRC: ssrc, Seq: seq})
	})
	api, err := cfg.newAPI(p.drop)
	if err != nil {
		return nil, err
	}
	p.pc, err = api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return nil, err
	}
	p.watch = NewGatherWatch(p.pc)
	p.pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			sink.Emit(GatheringCompleteEvent{Event: "gatheringComplete"})
			return
		}
		sink.Emit(CandidateEvent{Event: "candidate", Candidate: candidateFromWebRTC(c.ToJSON())})
	})
	p.pc.OnICEConnectionStateChange(func(s webrtc.ICEConnectionState) {
		sink.Emit(StateEvent{Event: "iceState", State: s.String()})
	})
	p.pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		sink.Emit(StateEvent{Event: "connectionState", State: s.String()})
	})
	p.pc.OnSignalingStateChange(func(s webrtc.SignalingState) {
		sink.Emit(StateEvent{Event: "signalingState", State: s.String()})
	})
	p.pc.OnDataChannel(p.acceptChannel)
	p.pc.OnTrack(p.acceptTrack)
	return p, nil
}

// Offer creates an offer, optionally with new ICE credentials, and applies it locally when
// setLocal is true.
func (p *Peer) Offer(iceRestart, setLocal bool) (webrtc.SessionDescription, error) {
	if iceRestart {
		WaitGathering(p.pc, p.watch)
	}
	offer, err := p.pc.CreateOffer(&webrtc.OfferOptions{ICERestart: iceRestart})
	if err != nil {
		return offer, err
	}
	if setLocal {
		err = p.pc.SetLocalDescription(offer)
	}
	return offer, err
}

// Answer creates an answer to the applied remote offer and applies it locally when setLocal is
// true.
func (p *Peer) Answer(setLocal bool) (webrtc.SessionDescription, error) {
	answer, err := p.pc.CreateAnswer(nil)
	if err != nil {
		return answer, err
	}
	if setLocal {
		err = p.pc.SetLocalDescription(answer)
	}
	return answer, err
}

// SetLocal applies a local description.
func (p *Peer) SetLocal(d webrtc.SessionDescription) error { return p.pc.SetLocalDescription(d) }

// SetRemote applies a remote description and notes when it did so.
func (p *Peer) SetRemote(d webrtc.SessionDescription) error {
	WaitGathering(p.pc, p.watch) // a remote offer may restart ICE
	p.remoteSetAtN.Store(time.Now().UnixNano())
	return p.pc.SetRemoteDescription(d)
}

// LocalDescription is the applied local description, or nil.
func (p *Peer) LocalDescription() *webrtc.SessionDescription { return p.pc.LocalDescription() }

// AddCandidate applies a remote candidate. Candidates that do not name a loopback address are
// dropped and reported as such; an empty candidate line marks the end of the remote candidates.
func (p *Peer) AddCandidate(c CandidateInit) (dropped bool, err error) {
	if c.Candidate != "" && !IsLoopbackCandidate(c.Candidate) {
		return true, nil
	}
	return false, p.pc.AddICECandidate(c.toWebRTC())
}

// SetEcho turns echo mode on or off: in echo mode every received data channel message is sent
// back on the channel it came from.
func (p *Peer) SetEcho(on bool) { p.echo.Store(on) }

// DropRTP discards the next RTP packet with sequence number seq, outgoing or incoming.
func (p *Peer) DropRTP(outgoing bool, seq uint16) { p.drop.Arm(outgoing, seq) }

// BlockICE cuts the peer connection's UDP path in both directions for d.
func (p *Peer) BlockICE(d time.Duration) { p.block.Block(d) }

// State reports the current ICE and peer connection states.
func (p *Peer) State() (ice, conn string) {
	return p.pc.ICEConnectionState().String(), p.pc.ConnectionState().String()
}

func (p *Peer) sinceRemote() int64 {
	at := p.remoteSetAtN.Load()
	if at == 0 {
		return -1
	}
	return time.Now().UnixNano() - at
}

// goroutine starts f unless the peer is closed; Close waits for every such goroutine.
func (p *Peer) goroutine(f func()) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.closed {
		return false
	}
	p.wg.Add(1)
	go func() {
		defer p.wg.Done()
		f()
	}()
	return true
}

// Close closes the peer connection and waits for the goroutines that read from it. It may be
// called more than once.
func (p *Peer) Close() error {
	p.mu.Lock()
	if p.closed {
		p.mu.Unlock()
		return nil
	}
	p.closed = true
	p.mu.Unlock()
	WaitGathering(p.pc, p.watch)
	err := p.pc.Close()
	p.wg.Wait()
	if err != nil {
		return fmt.Errorf("close: %w", err)
	}
	return nil
}
