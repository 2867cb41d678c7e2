package oggopus

import "testing"

func TestPacketSamples(t *testing.T) {
	cases := []struct {
		name   string
		packet []byte
		want   int // 0: refused
	}{
		{"SILK narrowband 10 ms", []byte{0 << 3}, 480},
		{"SILK wideband 60 ms", []byte{11 << 3}, 2880},
		{"hybrid super-wideband 10 ms", []byte{12 << 3}, 480},
		{"hybrid fullband 20 ms", []byte{15 << 3}, 960},
		{"CELT narrowband 2.5 ms", []byte{16 << 3}, 120},
		{"CELT fullband 20 ms, stereo bit", []byte{31<<3 | 0x04}, 960},
		{"code 1: two equal frames", []byte{31<<3 | 1, 0, 0}, 1920},
		{"code 2: two frames", []byte{3<<3 | 2, 1, 0}, 5760},
		{"code 3: the count ignores the VBR and padding flags", []byte{31<<3 | 3, 0xc6, 0}, 5760},
		{"code 3: 48 frames of 2.5 ms", []byte{16<<3 | 3, 48}, 5760},
		{"code 3: 49 frames of 2.5 ms exceed 120 ms", []byte{16<<3 | 3, 49}, 0},
		{"code 3: three 60 ms frames exceed 120 ms", []byte{3<<3 | 3, 3}, 0},
		{"code 3: no frames", []byte{31<<3 | 3, 0x80}, 0},
		{"code 3: no frame count byte", []byte{31<<3 | 3}, 0},
		{"empty", []byte{}, 0},
	}
	for _, c := range cases {
		got, err := PacketSamples(c.packet)
		if got != c.want || (err == nil) != (c.want != 0) {
			t.Errorf("%s: %d, %v; want %d", c.name, got, err, c.want)
		}
	}
}
