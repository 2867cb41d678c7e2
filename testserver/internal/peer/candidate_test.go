package peer

import "testing"

func TestIsLoopbackCandidate(t *testing.T) {
	cases := []struct {
		line string
		want bool
	}{
		{"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host", true},
		{"a=candidate:1 1 udp 2130706431 127.0.0.9 50000 typ host", true},
		{"candidate:1 1 udp 2130706431 ::1 50000 typ host", true},
		{"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", true},
		{"candidate:1 1 udp 2130706431 192.168.1.4 50000 typ host", false},
		{"candidate:1 1 udp 1694498815 203.0.113.7 50000 typ srflx raddr 127.0.0.1 rport 1", false},
		{"candidate:1 1 udp 2130706431 host-abc.local 50000 typ host", false},
		{"candidate:1 1 udp 2130706431 localhost 50000 typ host", false},
		{"candidate:1 1 udp 2130706431 127.0.0.1 50000 host", false},
		{"127.0.0.1", false},
		{"", false},
	}
	for _, c := range cases {
		if got := IsLoopbackCandidate(c.line); got != c.want {
			t.Errorf("IsLoopbackCandidate(%q) = %v, want %v", c.line, got, c.want)
		}
	}
}

func TestParseCandidateInit(t *testing.T) {
	c, err := ParseCandidateInit(`{"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","sdpMid":"0","sdpMLineIndex":0}`)
	if err != nil {
		t.Fatal(err)
	}
	if c.SDPMid == nil || *c.SDPMid != "0" || c.SDPMLineIndex == nil || *c.SDPMLineIndex != 0 || c.UsernameFragment != nil {
		t.Fatalf("unexpected decode: %+v", c)
	}
	if _, err := ParseCandidateInit(`{"candidate":5}`); err == nil {
		t.Fatal("a candidate of the wrong type was accepted")
	}
}
