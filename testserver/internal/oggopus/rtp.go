package oggopus

import "errors"

// MaxConcealedSamples bounds the gap that RTPWriter fills: 60 s. A longer jump of the RTP
// timestamp, forwards or backwards, is taken as a new time line (a sender that restarted its
// clock): the packet is written and nothing is filled.
const MaxConcealedSamples = 60 * SampleRate

// ErrLate is returned for a packet whose RTP timestamp lies before the end of the audio already
// written (a duplicate, or a packet that arrived after the gap it belongs to was filled).
var ErrLate = errors.New("opus packet is older than the audio already written")

// RTPWriter writes the Opus payloads of one RTP stream (RFC 7587) in arrival order and keeps
// the recording on the stream's time line: when a packet's timestamp lies beyond the end of the
// previous packet (packets were lost, or the sender paused), the gap is filled with packets of
// empty frames, which a decoder treats as lost and conceals (RFC 6716 §3.2.1), so the granule
// positions remain the sample count of the packets in the file and every player keeps the
// timing. The fill uses the configuration of the packet before the gap and whole frames of it;
// a remainder shorter than one frame (possible only with timestamps that are not multiples of
// the frame size) is left out.
type RTPWriter struct {
	w       *Writer
	started bool
	next    uint32 // RTP timestamp of the sample after the last one written
	toc     byte   // TOC byte of the last packet written
}

// NewRTPWriter writes into w.
func NewRTPWriter(w *Writer) *RTPWriter { return &RTPWriter{w: w} }

// WriteRTP writes one RTP payload with its timestamp (48 kHz units, as for every Opus stream).
// It refuses a payload that is not an Opus packet (PacketSamples) and a late one (ErrLate).
func (r *RTPWriter) WriteRTP(timestamp uint32, payload []byte) error {
	samples, err := PacketSamples(payload)
	if err != nil {
		return err
	}
	if r.started {
		gap := int64(int32(timestamp - r.next)) // serial-number arithmetic across the wrap
		switch {
		case gap < -MaxConcealedSamples || gap > MaxConcealedSamples:
			// A new time line: written as it comes.
		case gap < 0:
			return ErrLate
		case gap > 0:
			if err := r.conceal(int(gap)); err != nil {
				return err
			}
		}
	}
	if err := r.w.writePacket(payload, samples); err != nil {
		return err
	}
	r.started = true
	r.next = timestamp + uint32(samples)
	r.toc = payload[0]
	return nil
}

// conceal writes whole frames of the last configuration, as many as fit into samples: code 3
// packets (TOC, then a frame count byte for constant-size frames without padding) whose frames
// are all zero bytes long, at most 120 ms each.
func (r *RTPWriter) conceal(samples int) error {
	frame := frameSamples[r.toc>>3]
	frames := samples / frame
	perPacket := maxPacketSamples / frame
	if perPacket > 48 {
		perPacket = 48 // the frame count field allows up to 48 frames (RFC 6716 §3.2.5)
	}
	toc := r.toc&^0x03 | 0x03
	for frames > 0 {
		n := frames
		if n > perPacket {
			n = perPacket
		}
		if err := r.w.writePacket([]byte{toc, byte(n)}, n*frame); err != nil {
			return err
		}
		frames -= n
	}
	return nil
}
