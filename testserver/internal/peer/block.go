package peer

import (
	"math/rand"
	"net"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/transport/v2"
	"github.com/pion/transport/v2/stdnet"
)

// Blocker cuts the ICE path of the peer connections built with it for a while: their UDP
// sockets neither send nor receive until the block ends. Both directions are cut at once, as a
// broken network would. It can also make the path lossy: each datagram in either direction is
// then lost with a given probability.
type Blocker struct {
	until atomic.Int64 // unix nanoseconds
	now   func() time.Time

	mu   sync.Mutex
	loss float64 // 0 to 1
	rng  *rand.Rand
}

// NewBlocker returns a Blocker that blocks nothing yet.
func NewBlocker() *Blocker {
	return &Blocker{now: time.Now, rng: rand.New(rand.NewSource(1))}
}

// SetLoss makes every later datagram lost with probability p (0 ends the loss).
func (b *Blocker) SetLoss(p float64) {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.loss = p
}

// drop decides whether one datagram is lost: during a block, or by the loss rate.
func (b *Blocker) drop() bool {
	if b.Blocked() {
		return true
	}
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.loss > 0 && b.rng.Float64() < b.loss
}

// Block cuts the path for d from now (0 lifts a block).
func (b *Blocker) Block(d time.Duration) { b.until.Store(b.now().Add(d).UnixNano()) }

// Blocked reports whether the path is cut now.
func (b *Blocker) Blocked() bool { return b.now().UnixNano() < b.until.Load() }

// blockingNet is the standard network with every UDP socket passing through a Blocker.
type blockingNet struct {
	transport.Net
	b *Blocker
}

func newBlockingNet(b *Blocker) (transport.Net, error) {
	n, err := stdnet.NewNet()
	if err != nil {
		return nil, err
	}
	return &blockingNet{Net: n, b: b}, nil
}

func (n *blockingNet) ListenUDP(network string, addr *net.UDPAddr) (transport.UDPConn, error) {
	c, err := n.Net.ListenUDP(network, addr)
	if err != nil {
		return nil, err
	}
	return &blockingConn{UDPConn: c, b: n.b}, nil
}

func (n *blockingNet) ListenPacket(network, address string) (net.PacketConn, error) {
	c, err := n.Net.ListenPacket(network, address)
	if err != nil {
		return nil, err
	}
	return &blockingPacketConn{PacketConn: c, b: n.b}, nil
}

type blockingConn struct {
	transport.UDPConn
	b *Blocker
}

func (c *blockingConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.UDPConn.ReadFrom(p)
		if err != nil || !c.b.drop() {
			return n, addr, err
		}
	}
}

func (c *blockingConn) ReadFromUDP(p []byte) (int, *net.UDPAddr, error) {
	for {
		n, addr, err := c.UDPConn.ReadFromUDP(p)
		if err != nil || !c.b.drop() {
			return n, addr, err
		}
	}
}

func (c *blockingConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if c.b.drop() {
		return len(p), nil
	}
	return c.UDPConn.WriteTo(p, addr)
}

func (c *blockingConn) WriteToUDP(p []byte, addr *net.UDPAddr) (int, error) {
	if c.b.drop() {
		return len(p), nil
	}
	return c.UDPConn.WriteToUDP(p, addr)
}

type blockingPacketConn struct {
	net.PacketConn
	b *Blocker
}

func (c *blockingPacketConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.PacketConn.ReadFrom(p)
		if err != nil || !c.b.drop() {
			return n, addr, err
		}
	}
}

func (c *blockingPacketConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if c.b.drop() {
		return len(p), nil
	}
	return c.PacketConn.WriteTo(p, addr)
}
