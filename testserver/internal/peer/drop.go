package peer

import (
	"sync"

	"github.com/pion/interceptor"
	"github.com/pion/rtp"
)

// dropper discards chosen RTP packets right at the wire, below every other interceptor: an
// outgoing packet it drops has already been stored by the NACK responder (so a NACK for it is
// answered), and an incoming one it drops is never seen by the NACK generator (so it is
// NACKed). Each armed sequence number drops exactly one packet.
type dropper struct {
	mu       sync.Mutex
	outgoing map[uint16]bool
	incoming map[uint16]bool
	onDrop   func(outgoing bool, ssrc uint32, seq uint16)
}

func newDropper(onDrop func(outgoing bool, ssrc uint32, seq uint16)) *dropper {
	return &dropper{outgoing: map[uint16]bool{}, incoming: map[uint16]bool{}, onDrop: onDrop}
}

// Arm drops the next packet with the given sequence number in one direction.
func (d *dropper) Arm(outgoing bool, seq uint16) {
	d.mu.Lock()
	defer d.mu.Unlock()
	if outgoing {
		d.outgoing[seq] = true
	} else {
		d.incoming[seq] = true
	}
}

func (d *dropper) take(outgoing bool, seq uint16) bool {
	d.mu.Lock()
	defer d.mu.Unlock()
	set := d.incoming
	if outgoing {
		set = d.outgoing
	}
	if !set[seq] {
		return false
	}
	delete(set, seq)
	return true
}

// NewInterceptor makes dropper an interceptor.Factory; every peer connection shares it.
func (d *dropper) NewInterceptor(string) (interceptor.Interceptor, error) {
	return &dropInterceptor{d: d}, nil
}

type dropInterceptor struct {
	interceptor.NoOp
	d *dropper
}

func (i *dropInterceptor) BindLocalStream(info *interceptor.StreamInfo, writer interceptor.RTPWriter) interceptor.RTPWriter {
	return interceptor.RTPWriterFunc(func(header *rtp.Header, payload []byte, attrs interceptor.Attributes) (int, error) {
		if i.d.take(true, header.SequenceNumber) {
			i.d.onDrop(true, header.SSRC, header.SequenceNumber)
			return len(payload), nil
		}
		return writer.Write(header, payload, attrs)
	})
}

func (i *dropInterceptor) BindRemoteStream(info *interceptor.StreamInfo, reader interceptor.RTPReader) interceptor.RTPReader {
	return interceptor.RTPReaderFunc(func(b []byte, attrs interceptor.Attributes) (int, interceptor.Attributes, error) {
		for {
			n, a, err := reader.Read(b, attrs)
			if err != nil || n < 4 {
				return n, a, err
			}
			var header rtp.Header
			if _, perr := header.Unmarshal(b[:n]); perr == nil && i.d.take(false, header.SequenceNumber) {
				i.d.onDrop(false, header.SSRC, header.SequenceNumber)
				continue
			}
			return n, a, err
		}
	})
}
