package peer

import (
	"net"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/interceptor/pkg/nack"
	"github.com/pion/interceptor/pkg/report"
	"github.com/pion/interceptor/pkg/twcc"
	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v3"
)

// Config selects the stack settings and the media configuration of a peer connection. Zero
// values keep the Go WebRTC library's defaults.
type Config struct {
	ICEDisconnectedMs int  `json:"iceDisconnectedMs"`
	ICEFailedMs       int  `json:"iceFailedMs"`
	ICEKeepaliveMs    int  `json:"iceKeepaliveMs"`
	IPv6              bool `json:"ipv6"` // gather on ::1 as well as 127.0.0.1
	// NACK generation for received streams and retransmission for sent ones, for audio and
	// video alike.
	NACK bool `json:"nack"`
	// Sender and receiver reports.
	RTCPReports bool `json:"rtcpReports"`
	// Transport-wide congestion control: the header extension and the feedback it drives.
	TWCC bool `json:"twcc"`
	// Turns SRTP replay protection off. An incoming packet discarded by DropRTP has already
	// passed the SRTP replay window, so its retransmission is only accepted with this set.
	NoSRTPReplayProtection bool `json:"noSrtpReplayProtection"`
	// Further RTP header extensions to offer and accept, by URI, for audio and video.
	HeaderExtensions []string `json:"headerExtensions"`
	// Blocker, when set, can cut the ICE path of the peer connections.
	Blocker *Blocker `json:"-"`
}

// NewAPI builds the library's API object for peer connections that other programs (the room
// server) run themselves: same loopback-only settings, no drop hook, and data channels that
// deliver messages through OnMessage rather than being detached.
func NewAPI(c Config) (*webrtc.API, error) {
	return c.build(nil, false)
}

func (c Config) settings(detach bool) (webrtc.SettingEngine, error) {
	var s webrtc.SettingEngine
	if c.Blocker != nil {
		n, err := newBlockingNet(c.Blocker)
		if err != nil {
			return s, err
		}
		s.SetNet(n)
	}
	// Loopback only: no interface address but 127/8 and ::1, no mDNS (which would multicast).
	s.SetIPFilter(func(ip net.IP) bool { return ip.IsLoopback() })
	s.SetIncludeLoopbackCandidate(true)
	s.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	if detach {
		// Detached channels are read with a buffer of our own, big enough for MaxMessage.
		s.DetachDataChannels()
	}
	networks := []webrtc.NetworkType{webrtc.NetworkTypeUDP4}
	if c.IPv6 {
		networks = append(networks, webrtc.NetworkTypeUDP6)
	}
	s.SetNetworkTypes(networks)
	if c.NoSRTPReplayProtection {
		s.DisableSRTPReplayProtection(true)
	}
	if c.ICEDisconnectedMs > 0 || c.ICEFailedMs > 0 || c.ICEKeepaliveMs > 0 {
		disconnected, failed, keepalive := 5*time.Second, 25*time.Second, 2*time.Second
		if c.ICEDisconnectedMs > 0 {
			disconnected = time.Duration(c.ICEDisconnectedMs) * time.Millisecond
		}
		if c.ICEFailedMs > 0 {
			failed = time.Duration(c.ICEFailedMs) * time.Millisecond
		}
		if c.ICEKeepaliveMs > 0 {
			keepalive = time.Duration(c.ICEKeepaliveMs) * time.Millisecond
		}
		s.SetICETimeouts(disconnected, failed, keepalive)
	}
	return s, nil
}

// newAPI builds the library's API object for one peer connection. The dropper sits first in
// the interceptor chain, which places it nearest to the wire.
func (c Config) newAPI(drop *dropper) (*webrtc.API, error) {
	return c.build(drop, true)
}

func (c Config) build(drop *dropper, detach bool) (*webrtc.API, error) {
	m := &webrtc.MediaEngine{}
	if err := m.RegisterDefaultCodecs(); err != nil {
		return nil, err
	}
	registry := &interceptor.Registry{}
	if drop != nil {
		registry.Add(drop)
	}
	kinds := []webrtc.RTPCodecType{webrtc.RTPCodecTypeAudio, webrtc.RTPCodecTypeVideo}
	if c.NACK {
		responder, err := nack.NewResponderInterceptor()
		if err != nil {
			return nil, err
		}
		generator, err := nack.NewGeneratorInterceptor(nack.GeneratorInterval(20 * time.Millisecond))
		if err != nil {
			return nil, err
		}
		for _, k := range kinds {
			m.RegisterFeedback(webrtc.RTCPFeedback{Type: "nack"}, k)
		}
		registry.Add(responder)
		registry.Add(generator)
	}
	if c.RTCPReports {
		receiver, err := report.NewReceiverInterceptor()
		if err != nil {
			return nil, err
		}
		sender, err := report.NewSenderInterceptor()
		if err != nil {
			return nil, err
		}
		registry.Add(receiver)
		registry.Add(sender)
	}
	uris := append([]string(nil), c.HeaderExtensions...)
	if c.TWCC {
		uris = append(uris, sdp.TransportCCURI)
		for _, k := range kinds {
			m.RegisterFeedback(webrtc.RTCPFeedback{Type: webrtc.TypeRTCPFBTransportCC}, k)
		}
		headers, err := twcc.NewHeaderExtensionInterceptor()
		if err != nil {
			return nil, err
		}
		feedback, err := twcc.NewSenderInterceptor()
		if err != nil {
			return nil, err
		}
		registry.Add(headers)
		registry.Add(feedback)
	}
	seen := map[string]bool{}
	for _, uri := range uris {
		if seen[uri] {
			continue
		}
		seen[uri] = true
		for _, k := range kinds {
			if err := m.RegisterHeaderExtension(webrtc.RTPHeaderExtensionCapability{URI: uri}, k); err != nil {
				return nil, err
			}
		}
	}
	settings, err := c.settings(detach)
	if err != nil {
		return nil, err
	}
	return webrtc.NewAPI(
		webrtc.WithMediaEngine(m),
		webrtc.WithSettingEngine(settings),
		webrtc.WithInterceptorRegistry(registry),
	), nil
}
