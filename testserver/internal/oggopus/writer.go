// Package oggopus writes one Opus stream as an Ogg Opus file: the encapsulation of RFC 7845 in
// the Ogg framing of RFC 3533.
//
// The file starts with the identification header (OpusHead) alone on the first page, which
// carries the beginning-of-stream flag, and the comment header (OpusTags) on the second page;
// audio starts on the third. Every audio page's granule position is the number of 48 kHz
// samples of all packets completed up to and including that page, counted from the first
// sample of the first packet: the pre-skip samples are part of that count, so a player plays
// (last granule position − pre-skip) samples. A page on which no packet completes, because one
// large packet spans it, has the granule position −1. The last page written, at Close, carries
// the end-of-stream flag.
package oggopus

import (
	"crypto/rand"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
)

// DefaultPreSkip is the pre-skip that New writes: 312 samples (6.5 ms), the look-ahead that
// libopus reports for a 48 kHz encoder in its audio and VoIP modes. A stream recorded from an
// encoder's first packet then plays without the encoder's start-up delay and loses none of its
// audio; RFC 7845 §4.2 asks for at least the encoder's delay.
const DefaultPreSkip = 312

// DefaultPageSamples is how much audio a page holds before the next packet starts a new page:
// one second, which keeps the framing overhead small while a reader of a file that is still
// being written lags behind by little more than that.
const DefaultPageSamples = SampleRate

// Vendor is the vendor string of the comment header.
const Vendor = "tavrin room server recorder"

// Page header fields (RFC 3533 §6).
const (
	headerSize    = 27
	maxSegments   = 255
	flagContinued = 0x01
	flagBOS       = 0x02
	flagEOS       = 0x04
	noGranule     = -1
)

// ErrClosed is returned by writes after Close.
var ErrClosed = errors.New("ogg opus writer is closed")

// Options are the stream's parameters; the zero value of a field picks its default.
type Options struct {
	// Channels is the output channel count of the identification header: 1 or 2 (mapping
	// family 0). Zero means 2.
	Channels int
	// PreSkip is the number of samples a player discards at the start; nil means
	// DefaultPreSkip.
	PreSkip *uint16
	// PageSamples is the least audio, in 48 kHz samples, that a page holds before a new one is
	// started; 0 means DefaultPageSamples. 1 puts every packet on a page of its own.
	PageSamples int
	// Serial is the stream's serial number; nil means a random one.
	Serial *uint32
}

// page is the page being filled.
type page struct {
	flags     byte
	segments  []byte // lacing values
	body      []byte
	completed int   // packets that end on this page
	samples   int   // their duration
	granule   int64 // the stream's granule position after the last of them
	sealed    bool  // a header page: no packet may be added
}

// Writer writes the pages of one Ogg Opus stream to an io.Writer. It always holds the last
// page back until more data or Close arrives, so that the end-of-stream flag can go onto a
// page that carries data. It is not safe for concurrent use.
type Writer struct {
	out         io.Writer
	serial      uint32
	seq         uint32 // sequence number of the next page
	preSkip     uint16
	pageSamples int
	granule     int64 // samples of all completed packets
	cur         page
	err         error // the first write error, returned from then on
	closed      bool
}

// New writes the identification header page and prepares the comment header page.
func New(out io.Writer, opts Options) (*Writer, error) {
	w := &Writer{out: out, preSkip: DefaultPreSkip, pageSamples: DefaultPageSamples}
	channels := opts.Channels
	if channels == 0 {
		channels = 2
	}
	if channels != 1 && channels != 2 {
		return nil, fmt.Errorf("ogg opus: %d channels; mapping family 0 has 1 or 2", channels)
	}
	if opts.PreSkip != nil {
		w.preSkip = *opts.PreSkip
	}
	if opts.PageSamples > 0 {
		w.pageSamples = opts.PageSamples
	}
	if opts.Serial != nil {
		w.serial = *opts.Serial
	} else {
		var b [4]byte
		if _, err := rand.Read(b[:]); err != nil {
			return nil, err
		}
		w.serial = binary.LittleEndian.Uint32(b[:])
	}

	// RFC 7845 §5.1: the identification header, alone on the first page.
	head := make([]byte, 0, 19)
	head = append(head, "OpusHead"...)
	head = append(head, 1, byte(channels)) // version 1, channel count
	head = binary.LittleEndian.AppendUint16(head, w.preSkip)
	head = binary.LittleEndian.AppendUint32(head, SampleRate) // input sample rate
	head = binary.LittleEndian.AppendUint16(head, 0)          // output gain
	head = append(head, 0)                                    // mapping family 0: mono or stereo
	w.cur.flags = flagBOS
	w.lace(head, 0)
	w.cur.sealed = true
	if err := w.emit(false); err != nil {
		return nil, err
	}

	// RFC 7845 §5.2: the comment header on a page of its own (held back like every last page):
	// the vendor string and no user comments.
	tags := make([]byte, 0, 16+len(Vendor))
	tags = append(tags, "OpusTags"...)
	tags = binary.LittleEndian.AppendUint32(tags, uint32(len(Vendor)))
	tags = append(tags, Vendor...)
	tags = binary.LittleEndian.AppendUint32(tags, 0)
	w.lace(tags, 0)
	w.cur.sealed = true
	return w, nil
}

// Serial is the stream's serial number.
func (w *Writer) Serial() uint32 { return w.serial }

// PreSkip is the pre-skip written into the identification header.
func (w *Writer) PreSkip() uint16 { return w.preSkip }

// Granule is the number of 48 kHz samples of all packets written so far.
func (w *Writer) Granule() int64 { return w.granule }

// WritePacket adds one Opus packet; its duration comes from its TOC byte. A packet that
// PacketSamples refuses is not written.
func (w *Writer) WritePacket(packet []byte) error {
	samples, err := PacketSamples(packet)
	if err != nil {
		return err
	}
	return w.writePacket(packet, samples)
}

func (w *Writer) writePacket(packet []byte, samples int) error {
	if w.closed {
		return ErrClosed
	}
	if w.err != nil {
		return w.err
	}
	// A header page takes nothing more, and a page with enough audio is done.
	if c := &w.cur; c.sealed || (c.completed > 0 && c.samples >= w.pageSamples) {
		if err := w.emit(false); err != nil {
			return err
		}
	}
	return w.lace(packet, samples)
}

// lace appends a packet's lacing values and bytes to the current page, writing full pages out
// on the way (RFC 3533 §5: 255-byte segments, then one segment of the rest, which is 0 bytes
// long for a packet whose length is a multiple of 255).
func (w *Writer) lace(packet []byte, samples int) error {
	rest := packet
	started := false
	for {
		if len(w.cur.segments) == maxSegments {
			if err := w.emit(started); err != nil {
				return err
			}
		}
		n := len(rest)
		if n > 255 {
			n = 255
		}
		w.cur.segments = append(w.cur.segments, byte(n))
		w.cur.body = append(w.cur.body, rest[:n]...)
		rest = rest[n:]
		started = true
		if n < 255 {
			break
		}
	}
	w.granule += int64(samples)
	w.cur.completed++
	w.cur.samples += samples
	w.cur.granule = w.granule
	return nil
}

// emit writes the current page and starts the next one, which continues a packet when
// continued is set.
func (w *Writer) emit(continued bool) error {
	c := &w.cur
	granule := c.granule
	if c.completed == 0 {
		granule = noGranule
	}
	b := make([]byte, headerSize+len(c.segments)+len(c.body))
	copy(b, "OggS")
	b[4] = 0 // stream structure version
	b[5] = c.flags
	binary.LittleEndian.PutUint64(b[6:], uint64(granule))
	binary.LittleEndian.PutUint32(b[14:], w.serial)
	binary.LittleEndian.PutUint32(b[18:], w.seq)
	b[26] = byte(len(c.segments))
	copy(b[headerSize:], c.segments)
	copy(b[headerSize+len(c.segments):], c.body)
	binary.LittleEndian.PutUint32(b[22:], crc32(0, b))
	w.seq++
	w.cur = page{segments: c.segments[:0], body: c.body[:0]}
	if continued {
		w.cur.flags = flagContinued
	}
	if _, err := w.out.Write(b); err != nil {
		w.err = err
		return err
	}
	return nil
}

// Close writes the held-back last page with the end-of-stream flag. It does not close the
// io.Writer. Idempotent.
func (w *Writer) Close() error {
	if w.closed {
		return w.err
	}
	w.closed = true
	if w.err != nil {
		return w.err
	}
	w.cur.flags |= flagEOS
	return w.emit(false)
}
