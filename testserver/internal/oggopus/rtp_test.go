package oggopus

import (
	"bytes"
	"errors"
	"reflect"
	"testing"
)

// The RTP writer keeps the recording on the stream's time line: lost packets become packets of
// empty frames of the same configuration, so that the granule positions stay the sample count
// of the packets in the file.
func TestRTPWriterTimeLine(t *testing.T) {
	type rtpPacket struct {
		ts      uint32
		payload []byte
		err     error // expected from WriteRTP; anything non-nil when errAny
	}
	errAny := errors.New("any error")
	p20 := []byte{0xfc, 1, 2, 3} // CELT fullband 20 ms stereo
	p60 := []byte{0x18, 4, 5}    // SILK narrowband 60 ms mono
	base := uint32(1000)
	cases := []struct {
		name    string
		in      []rtpPacket
		want    [][]byte // the audio packets in the file
		granule int64
	}{
		{"consecutive packets", []rtpPacket{{base, p20, nil}, {base + 960, p20, nil}, {base + 1920, p20, nil}},
			[][]byte{p20, p20, p20}, 2880},
		{"three lost packets: one packet of three empty frames",
			[]rtpPacket{{base, p20, nil}, {base + 4*960, p20, nil}},
			[][]byte{p20, {0xff, 3}, p20}, 4800},
		{"ten lost: at most 120 ms per packet", []rtpPacket{{base, p20, nil}, {base + 11*960, p20, nil}},
			[][]byte{p20, {0xff, 6}, {0xff, 4}, p20}, 11520},
		{"60 ms frames of the packet before the gap", []rtpPacket{{base, p60, nil}, {base + 3*2880, p20, nil}},
			[][]byte{p60, {0x1b, 2}, p20}, 9600},
		{"a gap that is not whole frames loses the remainder",
			[]rtpPacket{{base, p20, nil}, {base + 960 + 1000, p20, nil}, {base + 2960, p20, nil}},
			[][]byte{p20, {0xff, 1}, p20, p20}, 3840},
		{"across the timestamp wrap", []rtpPacket{{0xffffffff - 959, p20, nil}, {0, p20, nil}, {2 * 960, p20, nil}},
			[][]byte{p20, p20, {0xff, 1}, p20}, 3840},
		{"a duplicate and a late packet are left out",
			[]rtpPacket{{base, p20, nil}, {base + 960, p20, nil}, {base + 960, p20, ErrLate},
				{base + 3*960, p20, nil}, {base + 2*960, p20, ErrLate}, {base + 4*960, p20, nil}},
			[][]byte{p20, p20, {0xff, 1}, p20, p20}, 4800},
		{"a jump beyond 60 s is a new time line", []rtpPacket{{base, p20, nil}, {base + 61*48000, p20, nil},
			{base, p20, nil}},
			[][]byte{p20, p20, p20}, 2880},
		{"a payload that is no Opus packet changes nothing",
			[]rtpPacket{{base, p20, nil}, {base + 960, []byte{0xff}, errAny}, {base + 960, p20, nil}},
			[][]byte{p20, p20}, 1920},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var out bytes.Buffer
			w, err := New(&out, Options{})
			if err != nil {
				t.Fatal(err)
			}
			r := NewRTPWriter(w)
			for i, p := range c.in {
				err := r.WriteRTP(p.ts, p.payload)
				if p.err == errAny && err == nil || p.err != errAny && !errors.Is(err, p.err) {
					t.Errorf("packet %d: %v, want %v", i, err, p.err)
				}
			}
			if err := w.Close(); err != nil {
				t.Fatal(err)
			}
			s := parse(t, out.Bytes())
			checkGranules(t, s)
			if got := s.audio(); !reflect.DeepEqual(got, c.want) {
				t.Errorf("packets % x, want % x", got, c.want)
			}
			if last := s.pages[len(s.pages)-1].granule; last != c.granule {
				t.Errorf("last granule %d, want %d", last, c.granule)
			}
		})
	}
}

// Any RTP payloads at any timestamps: the writer refuses what is no Opus packet, and the file
// holds the accepted packets and concealment in order, with every framing and granule rule
// kept.
func FuzzRTPWriter(f *testing.F) {
	f.Add([]byte{0, 3, 4, 0xfc, 1, 2, 3, 0x0f, 0, 2, 0xff, 3})
	f.Add([]byte{0xff, 0xff, 1, 0x00, 0, 0, 2, 0x1b, 2})
	f.Fuzz(func(t *testing.T, spec []byte) {
		// Each record: a timestamp step in units of 120 samples (two bytes, signed), a payload
		// length (one byte) and the payload.
		var out bytes.Buffer
		w, err := New(&out, Options{})
		if err != nil {
			t.Fatal(err)
		}
		r := NewRTPWriter(w)
		ts := uint32(0)
		var accepted [][]byte
		for i := 0; i+3 <= len(spec); {
			ts += uint32(int16(uint16(spec[i])<<8|uint16(spec[i+1]))) * 120
			n := int(spec[i+2])
			i += 3
			if n > len(spec)-i {
				n = len(spec) - i
			}
			payload := spec[i : i+n]
			i += n
			if r.WriteRTP(ts, payload) == nil {
				accepted = append(accepted, payload)
			}
		}
		if err := w.Close(); err != nil {
			t.Fatal(err)
		}
		s := parse(t, out.Bytes())
		checkGranules(t, s)
		// The accepted payloads appear in order; everything between them is concealment: a
		// code 3 packet of empty frames.
		k := 0
		for _, p := range s.audio() {
			if k < len(accepted) && bytes.Equal(p, accepted[k]) {
				k++
				continue
			}
			if len(p) != 2 || p[0]&0x03 != 0x03 || p[1] == 0 || p[1] > 48 {
				t.Fatalf("packet % x is neither written nor concealment", p)
			}
		}
		if k != len(accepted) {
			t.Fatalf("%d of %d accepted packets in the file", k, len(accepted))
		}
	})
}
