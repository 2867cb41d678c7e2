package roomserver

import (
	"reflect"
	"strings"
	"testing"
)

func TestNegotiatedTracks(t *testing.T) {
	sdpOf := func(lines ...string) string {
		return strings.Join(append([]string{"v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "t=0 0"}, lines...), "\r\n") + "\r\n"
	}
	offer := sdpOf(
		"m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "c=IN IP4 0.0.0.0", "a=mid:0", "a=msid:ST_a TR_mic", "a=rtpmap:111 opus/48000/2", "a=rtpmap:0 PCMU/8000",
		"m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=mid:1", "a=msid:ST_a TR_cam", "a=rtpmap:96 VP8/90000",
		"m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:2", "a=msid:ST_a TR_rejected", "a=rtpmap:111 opus/48000/2",
		"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:3",
	)
	answer := sdpOf(
		"m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:0", "a=rtpmap:111 opus/48000/2",
		"m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=mid:1", "a=rtpmap:96 VP8/90000",
		"m=audio 0 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:2", "a=rtpmap:111 opus/48000/2",
		"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:3",
	)
	got := negotiatedTracks(offer, answer)
	want := map[string]string{"TR_mic": "audio/opus", "TR_cam": "video/vp8"}
	if !reflect.DeepEqual(got, want) {
		t.Fatalf("negotiatedTracks = %v, want %v", got, want)
	}
	if len(negotiatedTracks("garbage", answer)) != 0 {
		t.Fatal("an unparsable offer gave tracks")
	}
}
