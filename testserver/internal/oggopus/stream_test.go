package oggopus

import (
	"bytes"
	"encoding/binary"
	"testing"

	"github.com/pion/webrtc/v3/pkg/media/oggreader"
)

// A reader of what the writer made, written from RFC 3533 for the tests, plus the Go WebRTC
// library's Ogg reader as a second opinion on the page checksums.

type parsedPage struct {
	flags    byte
	granule  int64
	serial   uint32
	seq      uint32
	lacing   []byte
	starts   int // index of the packet this page's first segment belongs to
	complete []int
}

type parsedStream struct {
	pages   []parsedPage
	packets [][]byte // every packet, headers included
}

// parse splits b into pages and packets and checks the framing rules that hold for every
// stream: capture pattern, version, one serial number, consecutive page numbers, at most 255
// segments, the continuation flag exactly on pages that begin inside a packet, the granule
// position −1 exactly on pages on which no packet ends, a last packet that ends, and the
// checksum of every page.
func parse(t *testing.T, b []byte) parsedStream {
	t.Helper()
	var s parsedStream
	var partial []byte
	inPacket := false
	for pos := 0; pos < len(b); {
		if len(b)-pos < headerSize || string(b[pos:pos+4]) != "OggS" || b[pos+4] != 0 {
			t.Fatalf("no page header at byte %d", pos)
		}
		h := b[pos : pos+headerSize]
		p := parsedPage{flags: h[5], granule: int64(binary.LittleEndian.Uint64(h[6:])),
			serial: binary.LittleEndian.Uint32(h[14:]), seq: binary.LittleEndian.Uint32(h[18:])}
		n := int(h[26])
		p.lacing = append([]byte(nil), b[pos+headerSize:pos+headerSize+n]...)
		body := pos + headerSize + n
		page := len(s.pages)
		if p.seq != uint32(page) {
			t.Fatalf("page %d has sequence number %d", page, p.seq)
		}
		if page > 0 && p.serial != s.pages[0].serial {
			t.Fatalf("page %d has serial %#x, the stream %#x", page, p.serial, s.pages[0].serial)
		}
		if (p.flags&flagContinued != 0) != inPacket {
			t.Fatalf("page %d: continuation flag %v, but a packet is open: %v", page, p.flags&flagContinued != 0, inPacket)
		}
		p.starts = len(s.packets)
		for _, l := range p.lacing {
			partial = append(partial, b[body:body+int(l)]...)
			body += int(l)
			inPacket = true
			if l < 255 {
				p.complete = append(p.complete, len(s.packets))
				s.packets = append(s.packets, partial)
				partial, inPacket = nil, false
			}
		}
		if (p.granule == -1) != (len(p.complete) == 0) {
			t.Fatalf("page %d: granule %d with %d packets ending on it", page, p.granule, len(p.complete))
		}
		s.pages = append(s.pages, p)
		pos = body
	}
	if inPacket {
		t.Fatal("the last packet does not end")
	}

	r, head, err := oggreader.NewWith(bytes.NewReader(b))
	if err != nil {
		t.Fatalf("the library's reader: %v", err)
	}
	if head.Channels == 0 || head.Version != 1 {
		t.Fatalf("the library's reader sees %+v", head)
	}
	for i := 1; i < len(s.pages); i++ {
		if _, _, err := r.ParseNextPage(); err != nil {
			t.Fatalf("the library's reader, page %d: %v", i, err)
		}
	}
	return s
}

// audio is the packets after the two headers.
func (s parsedStream) audio() [][]byte {
	if len(s.packets) < 2 {
		return nil
	}
	return s.packets[2:]
}

// checkGranules checks that each page's granule position is the sample count of all audio
// packets that end on it or before, with durations from the TOC.
func checkGranules(t *testing.T, s parsedStream) {
	t.Helper()
	var total int64
	for i, p := range s.pages {
		for _, k := range p.complete {
			if k < 2 {
				continue // a header
			}
			n, err := PacketSamples(s.packets[k])
			if err != nil {
				t.Fatalf("packet %d: %v", k, err)
			}
			total += int64(n)
		}
		if len(p.complete) > 0 && p.granule != total {
			t.Fatalf("page %d: granule %d, the packets up to it last %d samples", i, p.granule, total)
		}
	}
}

func write(t *testing.T, opts Options, packets ...[]byte) (*Writer, []byte) {
	t.Helper()
	var out bytes.Buffer
	w, err := New(&out, opts)
	if err != nil {
		t.Fatal(err)
	}
	for i, p := range packets {
		if err := w.WritePacket(p); err != nil {
			t.Fatalf("packet %d: %v", i, err)
		}
	}
	if err := w.Close(); err != nil {
		t.Fatal(err)
	}
	return w, out.Bytes()
}

// opusPacket is a code 0 packet of the given length whose TOC is toc (0xfc: fullband CELT,
// 20 ms, stereo), filled with a pattern that shows misplaced bytes.
func opusPacket(toc byte, length int) []byte {
	p := make([]byte, length)
	p[0] = toc
	for i := 1; i < length; i++ {
		p[i] = byte(i*7 + length)
	}
	return p
}
