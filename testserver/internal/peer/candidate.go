package peer

import (
	"encoding/json"
	"errors"
	"net"
	"strings"

	"github.com/pion/webrtc/v3"
)

// CandidateInit is the JSON form of an ICE candidate as it travels between peers.
type CandidateInit struct {
	Candidate        string  `json:"candidate"`
	SDPMid           *string `json:"sdpMid,omitempty"`
	SDPMLineIndex    *uint16 `json:"sdpMLineIndex,omitempty"`
	UsernameFragment *string `json:"usernameFragment,omitempty"`
}

func (c CandidateInit) toWebRTC() webrtc.ICECandidateInit {
	return webrtc.ICECandidateInit{
		Candidate:        c.Candidate,
		SDPMid:           c.SDPMid,
		SDPMLineIndex:    c.SDPMLineIndex,
		UsernameFragment: c.UsernameFragment,
	}
}

func candidateFromWebRTC(c webrtc.ICECandidateInit) CandidateInit {
	return CandidateInit{
		Candidate:        c.Candidate,
		SDPMid:           c.SDPMid,
		SDPMLineIndex:    c.SDPMLineIndex,
		UsernameFragment: c.UsernameFragment,
	}
}

// ParseCandidateInit decodes the JSON text of a candidate.
func ParseCandidateInit(text string) (CandidateInit, error) {
	var c CandidateInit
	err := json.Unmarshal([]byte(text), &c)
	return c, err
}

var errMalformedCandidate = errors.New("malformed candidate line")

// CandidateAddress returns the connection address of a candidate line
// ("candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...").
func CandidateAddress(line string) (string, error) {
	fields := strings.Fields(strings.TrimPrefix(strings.TrimSpace(line), "a="))
	if len(fields) < 8 || !strings.HasPrefix(fields[0], "candidate:") || fields[6] != "typ" {
		return "", errMalformedCandidate
	}
	return fields[4], nil
}

// IsLoopbackCandidate reports whether a candidate line names a loopback address. Everything
// else, including names that would need resolving (mDNS ".local" names among them), is not.
func IsLoopbackCandidate(line string) bool {
	addr, err := CandidateAddress(line)
	if err != nil {
		return false
	}
	ip := net.ParseIP(addr)
	return ip != nil && ip.IsLoopback()
}
