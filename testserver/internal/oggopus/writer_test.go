package oggopus

import (
	"bytes"
	"encoding/binary"
	"errors"
	"reflect"
	"testing"
)

func TestChecksum(t *testing.T) {
	// The check value of this CRC (polynomial 0x04c11db7, initial value 0, not reflected, no
	// final inversion) over "123456789"; the catalogued POSIX cksum variant differs only by
	// its final inversion (0x765e7680).
	if got := crc32(0, []byte("123456789")); got != 0x89a1897f {
		t.Fatalf("crc32(123456789) = %#x, want 0x89a1897f", got)
	}
	// Continuing over a split input gives the same value.
	if got := crc32(crc32(0, []byte("1234")), []byte("56789")); got != 0x89a1897f {
		t.Fatalf("split crc32 = %#x", got)
	}
}

func TestHeaders(t *testing.T) {
	preSkip, serial := uint16(3840), uint32(0x01020304)
	_, b := write(t, Options{Channels: 1, PreSkip: &preSkip, Serial: &serial})
	s := parse(t, b)
	if len(s.pages) != 2 || len(s.packets) != 2 {
		t.Fatalf("%d pages, %d packets; want the two headers only", len(s.pages), len(s.packets))
	}
	head := []byte("OpusHead\x01\x01\x00\x0f\x80\xbb\x00\x00\x00\x00\x00")
	if !bytes.Equal(s.packets[0], head) {
		t.Errorf("OpusHead % x, want % x", s.packets[0], head)
	}
	tags := append([]byte("OpusTags"), byte(len(Vendor)), 0, 0, 0)
	tags = append(append(tags, Vendor...), 0, 0, 0, 0)
	if !bytes.Equal(s.packets[1], tags) {
		t.Errorf("OpusTags %q, want %q", s.packets[1], tags)
	}
	// Each header alone on its page, granule 0; the stream begins on the first and, with no
	// audio, ends on the second.
	for i, want := range []byte{flagBOS, flagEOS} {
		p := s.pages[i]
		if p.flags != want || p.granule != 0 || p.serial != serial || len(p.complete) != 1 {
			t.Errorf("page %d: flags %#x granule %d serial %#x packets %v", i, p.flags, p.granule, p.serial, p.complete)
		}
	}

	// The defaults: stereo, pre-skip 312, a random serial number.
	w1, b1 := write(t, Options{})
	w2, _ := write(t, Options{})
	if got := parse(t, b1).packets[0][9:12]; !bytes.Equal(got, []byte{2, 0x38, 0x01}) {
		t.Errorf("default channels and pre-skip % x", got)
	}
	if w1.PreSkip() != DefaultPreSkip || w1.Serial() == w2.Serial() {
		t.Errorf("pre-skip %d, serials %#x and %#x", w1.PreSkip(), w1.Serial(), w2.Serial())
	}
	if _, err := New(&bytes.Buffer{}, Options{Channels: 3}); err == nil {
		t.Error("3 channels accepted with mapping family 0")
	}
}

// Lacing (RFC 3533 §5): a packet is 255-byte segments and a last segment of the rest, which is
// 0 bytes long for a multiple of 255; a packet that needs more than a page's 255 segments goes
// on in the next page, which carries the continuation flag, and a page on which no packet ends
// has the granule position -1.
func TestLacing(t *testing.T) {
	type page struct {
		segments int  // lacing values on the page
		last     byte // the page's last lacing value
		granule  int64
	}
	cases := []struct {
		name    string
		sizes   []int
		samples int // PageSamples
		pages   []page
	}{
		{"1 byte", []int{1}, 1, []page{{1, 1, 960}}},
		{"254 bytes", []int{254}, 1, []page{{1, 254, 960}}},
		{"255 bytes end with a 0 value", []int{255}, 1, []page{{2, 0, 960}}},
		{"256 bytes", []int{256}, 1, []page{{2, 1, 960}}},
		{"510 bytes", []int{510}, 1, []page{{3, 0, 960}}},
		{"255 values fill a page exactly", []int{255*255 - 1}, 1, []page{{255, 254, 960}}},
		{"a multiple of 255 with its 0 value on the next page", []int{255 * 255}, 1,
			[]page{{255, 255, -1}, {1, 0, 960}}},
		{"one byte more", []int{255*255 + 1}, 1, []page{{255, 255, -1}, {1, 1, 960}}},
		{"200000 bytes over four pages", []int{200000}, 1,
			[]page{{255, 255, -1}, {255, 255, -1}, {255, 255, -1}, {20, 80, 960}}},
		{"after a full page, the next packet starts a page of its own", []int{255*255 - 1, 10}, DefaultPageSamples,
			[]page{{255, 254, 960}, {1, 10, 1920}}},
		{"a page with one packet's end and the next one's start", []int{600, 255 * 255}, DefaultPageSamples,
			[]page{{255, 255, 960}, {4, 0, 1920}}},
		{"small packets share a page", []int{1, 254, 255, 256}, DefaultPageSamples,
			[]page{{6, 1, 3840}}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var in [][]byte
			for _, n := range c.sizes {
				in = append(in, opusPacket(0xfc, n))
			}
			_, b := write(t, Options{PageSamples: c.samples}, in...)
			s := parse(t, b)
			if got := s.audio(); !reflect.DeepEqual(got, in) {
				t.Fatalf("read back %d packets, not the %d written", len(got), len(in))
			}
			checkGranules(t, s)
			pages := s.pages[2:]
			if len(pages) != len(c.pages) {
				t.Fatalf("%d audio pages, want %d", len(pages), len(c.pages))
			}
			for i, want := range c.pages {
				p := pages[i]
				last := len(p.lacing) - 1
				if len(p.lacing) != want.segments || p.lacing[last] != want.last || p.granule != want.granule {
					t.Errorf("page %d: %d values ending in %d, granule %d; want %d, %d, %d",
						i, len(p.lacing), p.lacing[last], p.granule, want.segments, want.last, want.granule)
				}
				if eos := p.flags&flagEOS != 0; eos != (i == len(pages)-1) {
					t.Errorf("page %d: end-of-stream flag %v", i, eos)
				}
			}
		})
	}
}

// Granule positions count the samples of every packet from the first one, with each packet's
// duration from its TOC; a page is closed once it holds PageSamples of audio.
func TestGranulePositions(t *testing.T) {
	t.Run("one second per page by default", func(t *testing.T) {
		var in [][]byte
		for i := 0; i < 120; i++ {
			in = append(in, opusPacket(0xfc, 100+i))
		}
		w, b := write(t, Options{}, in...)
		s := parse(t, b)
		var granules []int64
		for _, p := range s.pages[2:] {
			granules = append(granules, p.granule)
		}
		if want := []int64{48000, 96000, 115200}; !reflect.DeepEqual(granules, want) {
			t.Errorf("granules %v, want %v", granules, want)
		}
		if w.Granule() != 115200 {
			t.Errorf("Granule() = %d", w.Granule())
		}
	})
	t.Run("durations from the TOC", func(t *testing.T) {
		in := [][]byte{
			{0xfc, 1, 2},       // CELT fullband 20 ms, one frame: 960
			{0x80, 1},          // CELT narrowband 2.5 ms: 120
			{0x18, 1, 2, 3},    // SILK narrowband 60 ms: 2880
			{0xfd, 1, 2},       // code 1, two 20 ms frames: 1920
			{0x7e, 1, 2, 3},    // hybrid fullband 20 ms, code 2: 1920
			{0xff, 0x86, 0, 0}, // code 3, VBR flag, 6 frames of 20 ms: 5760
			{0x58, 9},          // SILK wideband 60 ms, mono: 2880
		}
		_, b := write(t, Options{PageSamples: 2880}, in...)
		s := parse(t, b)
		checkGranules(t, s)
		var granules []int64
		for _, p := range s.pages[2:] {
			granules = append(granules, p.granule)
		}
		if want := []int64{3960, 7800, 13560, 16440}; !reflect.DeepEqual(granules, want) {
			t.Errorf("granules %v, want %v", granules, want)
		}
	})
}

func TestRefusedAndClosed(t *testing.T) {
	var out bytes.Buffer
	w, err := New(&out, Options{})
	if err != nil {
		t.Fatal(err)
	}
	for _, p := range [][]byte{{}, {0xff}, {0xff, 0}, {0xff, 7}} {
		if err := w.WritePacket(p); err == nil {
			t.Errorf("packet % x accepted", p)
		}
	}
	if err := w.Close(); err != nil {
		t.Fatal(err)
	}
	if err := w.Close(); err != nil {
		t.Errorf("second Close: %v", err)
	}
	if err := w.WritePacket([]byte{0xfc}); !errors.Is(err, ErrClosed) {
		t.Errorf("write after Close: %v", err)
	}
	if s := parse(t, out.Bytes()); len(s.packets) != 2 {
		t.Errorf("%d packets written", len(s.packets))
	}
}

// failAfter accepts n writes, then fails.
type failAfter struct{ n int }

var errDiskFull = errors.New("disk full")

func (f *failAfter) Write(b []byte) (int, error) {
	if f.n == 0 {
		return 0, errDiskFull
	}
	f.n--
	return len(b), nil
}

func TestWriteErrorSticks(t *testing.T) {
	// The identification header's page and the comment header's get through, then nothing.
	w, err := New(&failAfter{n: 2}, Options{PageSamples: 1})
	if err != nil {
		t.Fatal(err)
	}
	var errs []error
	for i := 0; i < 3; i++ {
		errs = append(errs, w.WritePacket([]byte{0xfc}))
	}
	errs = append(errs, w.Close())
	want := []error{nil, errDiskFull, errDiskFull, errDiskFull}
	for i := range errs {
		if !errors.Is(errs[i], want[i]) {
			t.Errorf("call %d: %v, want %v", i, errs[i], want[i])
		}
	}
}

// Any sequence of packets reads back unchanged, with every framing and granule rule kept.
func FuzzWriter(f *testing.F) {
	f.Add([]byte{}, uint16(1))
	f.Add([]byte{0, 10, 0xff, 0xff, 0, 0x80}, uint16(0))
	f.Add(bytes.Repeat([]byte{0xff, 0xff, 0x0f}, 8), uint16(960))
	f.Fuzz(func(t *testing.T, spec []byte, pageSamples uint16) {
		// Three bytes make a packet: its length (big-endian, times 4 for large packets) and its
		// TOC, which is made valid for PacketSamples.
		var in [][]byte
		for i := 0; i+2 < len(spec); i += 3 {
			n := 1 + int(binary.BigEndian.Uint16(spec[i:]))*4%300000
			toc := spec[i+2] &^ 0x03 // code 0: one frame
			in = append(in, opusPacket(toc, n))
		}
		_, b := write(t, Options{PageSamples: int(pageSamples)}, in...)
		s := parse(t, b)
		if got := s.audio(); len(got) != len(in) || (len(in) > 0 && !reflect.DeepEqual(got, in)) {
			t.Fatalf("read back %d packets, not the %d written", len(got), len(in))
		}
		checkGranules(t, s)
		for i, p := range s.pages {
			if (p.flags&flagBOS != 0) != (i == 0) || (p.flags&flagEOS != 0) != (i == len(s.pages)-1) {
				t.Fatalf("page %d of %d: flags %#x", i, len(s.pages), p.flags)
			}
		}
	})
}
