package peer

import (
	"errors"
	"fmt"
	"sync"
	"time"

	"github.com/pion/datachannel"
	"github.com/pion/webrtc/v3"
)

const (
	// MaxMessage is the largest data channel message the peer receives.
	MaxMessage = 262144
	// MaxSendMessage is the largest message the peer can send: the Go WebRTC library's SCTP
	// association refuses anything larger.
	MaxSendMessage = 65536

	bulkHighWater = 1 << 20
	bulkLowWater  = 256 << 10
)

// ChannelOptions are the parameters of a data channel that this peer opens.
type ChannelOptions struct {
	Label          string  `json:"label"`
	Ordered        *bool   `json:"ordered,omitempty"` // default true
	MaxRetransmits *uint16 `json:"maxRetransmits,omitempty"`
	MaxLifeTimeMs  *uint16 `json:"maxPacketLifeTime,omitempty"`
	Protocol       string  `json:"protocol,omitempty"`
	Negotiated     bool    `json:"negotiated,omitempty"`
	ID             *uint16 `json:"id,omitempty"`
}

type channel struct {
	dc *webrtc.DataChannel

	mu  sync.Mutex
	rwc datachannel.ReadWriteCloser // set once open
	low chan struct{}               // signalled when the buffered amount falls below bulkLowWater
}

var errNotOpen = errors.New("data channel is not open")

func (c *channel) conn() datachannel.ReadWriteCloser {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.rwc
}

// CreateDataChannel opens a data channel with the given options.
func (p *Peer) CreateDataChannel(o ChannelOptions) error {
	init := &webrtc.DataChannelInit{
		Ordered:           o.Ordered,
		MaxRetransmits:    o.MaxRetransmits,
		MaxPacketLifeTime: o.MaxLifeTimeMs,
		Protocol:          &o.Protocol,
	}
	if o.Negotiated {
		init.Negotiated = &o.Negotiated
		init.ID = o.ID
	}
	p.mu.Lock()
	_, exists := p.channels[o.Label]
	p.mu.Unlock()
	if exists {
		return fmt.Errorf("data channel %q exists", o.Label)
	}
	dc, err := p.pc.CreateDataChannel(o.Label, init)
	if err != nil {
		return err
	}
	p.track(dc)
	return nil
}

func (p *Peer) acceptChannel(dc *webrtc.DataChannel) {
	p.sink.Emit(DataChannelEvent{
		Event: "dataChannel", Label: dc.Label(), ID: dc.ID(), Ordered: dc.Ordered(),
		MaxRetransmits: dc.MaxRetransmits(), Protocol: dc.Protocol(),
	})
	p.track(dc)
}

// track registers a channel by label and starts reading it once it opens.
func (p *Peer) track(dc *webrtc.DataChannel) {
	c := &channel{dc: dc, low: make(chan struct{}, 1)}
	p.mu.Lock()
	p.channels[dc.Label()] = c
	p.mu.Unlock()
	dc.SetBufferedAmountLowThreshold(bulkLowWater)
	dc.OnBufferedAmountLow(func() {
		select {
		case c.low <- struct{}{}:
		default:
		}
	})
	dc.OnOpen(func() {
		rwc, err := dc.Detach()
		if err != nil {
			p.sink.Emit(ErrorEvent{Event: "error", Text: fmt.Sprintf("detach %q: %v", dc.Label(), err)})
			return
		}
		c.mu.Lock()
		c.rwc = rwc
		c.mu.Unlock()
		p.sink.Emit(ChannelEvent{Event: "open", Label: dc.Label(), SinceRemoteNs: p.sinceRemote()})
		if !p.goroutine(func() { p.readChannel(c, rwc) }) {
			rwc.Close()
		}
	})
}

func (p *Peer) readChannel(c *channel, rwc datachannel.ReadWriteCloser) {
	buf := make([]byte, MaxMessage)
	for {
		n, isString, err := rwc.ReadDataChannel(buf)
		if err != nil {
			p.mu.Lock()
			if p.channels[c.dc.Label()] == c {
				delete(p.channels, c.dc.Label())
			}
			p.mu.Unlock()
			p.sink.Emit(ChannelEvent{Event: "closed", Label: c.dc.Label()})
			return
		}
		msg := buf[:n]
		p.sink.Emit(MessageEvent{Event: "message", Label: c.dc.Label(), Binary: !isString, Payload: describePayload(msg)})
		if p.echo.Load() {
			if _, err := rwc.WriteDataChannel(msg, isString); err != nil {
				p.sink.Emit(ErrorEvent{Event: "error", Text: fmt.Sprintf("echo on %q: %v", c.dc.Label(), err)})
			}
		}
	}
}

func (p *Peer) openChannel(label string) (*channel, datachannel.ReadWriteCloser, error) {
	p.mu.Lock()
	c := p.channels[label]
	closed := p.closed
	p.mu.Unlock()
	if closed {
		return nil, nil, ErrClosed
	}
	if c == nil {
		return nil, nil, fmt.Errorf("%w: %q", ErrUnknownChannel, label)
	}
	rwc := c.conn()
	if rwc == nil {
		return nil, nil, fmt.Errorf("%w: %q", errNotOpen, label)
	}
	return c, rwc, nil
}

// Send sends one message, as text when binary is false.
func (p *Peer) Send(label string, data []byte, binary bool) error {
	if len(data) > MaxSendMessage {
		return fmt.Errorf("message of %d bytes exceeds the send limit of %d", len(data), MaxSendMessage)
	}
	_, rwc, err := p.openChannel(label)
	if err != nil {
		return err
	}
	_, err = rwc.WriteDataChannel(data, !binary)
	return err
}

// SendBulk sends count binary messages of size bytes each in the background, keeping at most
// about a megabyte buffered, and reports the end with a "bulkSent" event. Message i is filled
// with the byte i mod 256, so that a receiver can check order.
func (p *Peer) SendBulk(label string, size, count int) error {
	if size > MaxSendMessage || size < 0 || count < 0 {
		return fmt.Errorf("bulk of %d messages of %d bytes is out of range", count, size)
	}
	c, rwc, err := p.openChannel(label)
	if err != nil {
		return err
	}
	started := p.goroutine(func() {
		ev := BulkSentEvent{Event: "bulkSent", Label: label}
		msg := make([]byte, size)
		for i := 0; i < count; i++ {
			// The low-water signal normally wakes this loop; the timer only guards
			// against a channel that closes while the loop waits.
			for c.dc.BufferedAmount() > bulkHighWater && c.dc.ReadyState() == webrtc.DataChannelStateOpen {
				select {
				case <-c.low:
				case <-time.After(100 * time.Millisecond):
				}
			}
			for j := range msg {
				msg[j] = byte(i)
			}
			if _, err := rwc.WriteDataChannel(msg, false); err != nil {
				ev.Error = err.Error()
				break
			}
			ev.Count++
			ev.Bytes += int64(size)
		}
		p.sink.Emit(ev)
	})
	if !started {
		return ErrClosed
	}
	return nil
}
