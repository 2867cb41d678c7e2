// Realistic session descriptions as media servers and browsers send them, written by hand from
// RFC 8829/8866/8839/8853 and the shape of descriptions seen on the wire. Line ends are LF here;
// the tests also feed them with CRLF.
#pragma once

#include <string_view>

namespace tavrin::rtc::sdp::testing {

// A media server's offer on the subscriber connection: two remote audio tracks (opus with RED),
// one video track with every common codec and rtx, the data channel, a rejected section, ICE
// attributes per media section, host/srflx/relay/tcp candidates and end-of-candidates.
inline constexpr std::string_view kServerSubscriberOffer = R"(v=0
o=- 6812345678901234567 3 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1 2 3 4
a=extmap-allow-mixed
a=msid-semantic: WMS *
a=ice-lite
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:srvUfrag
a=ice-pwd:srvPasswordPasswordPassw0rd
a=ice-options:trickle
a=fingerprint:sha-256 3B:1F:8C:5E:2A:90:7D:44:C1:0E:6B:F2:93:58:AD:17:E4:62:0C:9F:B5:71:28:DA:4E:83:F6:1A:5D:C7:09:B2
a=setup:actpass
a=mid:0
a=sctp-port:5000
a=max-message-size:65535
a=candidate:1892145233 1 udp 2130706431 192.0.2.10 50000 typ host generation 0
a=candidate:3317522412 1 tcp 1671430143 192.0.2.10 7881 typ host tcptype passive generation 0
a=candidate:2287652177 1 udp 1694498815 198.51.100.7 50000 typ srflx raddr 192.0.2.10 rport 50000 generation 0
a=end-of-candidates
m=audio 9 UDP/TLS/RTP/SAVPF 63 111
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:srvUfrag
a=ice-pwd:srvPasswordPasswordPassw0rd
a=ice-options:trickle
a=fingerprint:sha-256 3B:1F:8C:5E:2A:90:7D:44:C1:0E:6B:F2:93:58:AD:17:E4:62:0C:9F:B5:71:28:DA:4E:83:F6:1A:5D:C7:09:B2
a=setup:actpass
a=mid:1
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendonly
a=msid:PA_Tf8kWq2vL2n4x TR_AMkb7dQp3mZy
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1
a=ssrc:1364520887 cname:PA_Tf8kWq2vL2n4x
a=ssrc:1364520887 msid:PA_Tf8kWq2vL2n4x TR_AMkb7dQp3mZy
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:srvUfrag
a=ice-pwd:srvPasswordPasswordPassw0rd
a=ice-options:trickle
a=fingerprint:sha-256 3B:1F:8C:5E:2A:90:7D:44:C1:0E:6B:F2:93:58:AD:17:E4:62:0C:9F:B5:71:28:DA:4E:83:F6:1A:5D:C7:09:B2
a=setup:actpass
a=mid:2
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendonly
a=msid:PA_9xYq3RtLm2Kp TR_AJx8TmPa6qWe
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=ssrc:2902331456 cname:PA_9xYq3RtLm2Kp
a=ssrc:2902331456 msid:PA_9xYq3RtLm2Kp TR_AJx8TmPa6qWe
m=video 9 UDP/TLS/RTP/SAVPF 96 97 125 107 108 109 123 122 39 40 98 99 100 101 45 46 112 113 114 115
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:srvUfrag
a=ice-pwd:srvPasswordPasswordPassw0rd
a=ice-options:trickle
a=fingerprint:sha-256 3B:1F:8C:5E:2A:90:7D:44:C1:0E:6B:F2:93:58:AD:17:E4:62:0C:9F:B5:71:28:DA:4E:83:F6:1A:5D:C7:09:B2
a=setup:actpass
a=mid:3
a=extmap:2 urn:ietf:params:rtp-hdrext:framemarking
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=extmap:13 urn:3gpp:video-orientation
a=extmap:14 urn:ietf:params:rtp-hdrext:toffset
a=sendonly
a=msid:PA_Tf8kWq2vL2n4x TR_VCz3nHs8kLpQ
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:125 H264/90000
a=rtcp-fb:125 goog-remb
a=rtcp-fb:125 transport-cc
a=rtcp-fb:125 ccm fir
a=rtcp-fb:125 nack
a=rtcp-fb:125 nack pli
a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=125
a=rtpmap:108 H264/90000
a=rtcp-fb:108 goog-remb
a=rtcp-fb:108 transport-cc
a=rtcp-fb:108 nack
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:123 H264/90000
a=rtcp-fb:123 nack
a=rtcp-fb:123 nack pli
a=fmtp:123 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34
a=rtpmap:122 rtx/90000
a=fmtp:122 apt=123
a=rtpmap:39 H264/90000
a=rtcp-fb:39 nack
a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d0032
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:98 VP9/90000
a=rtcp-fb:98 transport-cc
a=rtcp-fb:98 nack
a=rtcp-fb:98 nack pli
a=fmtp:98 profile-id=0
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:100 VP9/90000
a=rtcp-fb:100 nack
a=fmtp:100 profile-id=1
a=rtpmap:101 rtx/90000
a=fmtp:101 apt=100
a=rtpmap:45 AV1/90000
a=rtcp-fb:45 nack
a=rtcp-fb:45 nack pli
a=fmtp:45 level-idx=5;profile=0;tier=0
a=rtpmap:46 rtx/90000
a=fmtp:46 apt=45
a=rtpmap:112 red/90000
a=rtpmap:113 rtx/90000
a=fmtp:113 apt=112
a=rtpmap:114 ulpfec/90000
a=rtpmap:115 flexfec-03/90000
a=fmtp:115 repair-window=10000000
a=ssrc-group:FID 3735928559 3405691582
a=ssrc:3735928559 cname:PA_Tf8kWq2vL2n4x
a=ssrc:3735928559 msid:PA_Tf8kWq2vL2n4x TR_VCz3nHs8kLpQ
a=ssrc:3405691582 cname:PA_Tf8kWq2vL2n4x
a=ssrc:3405691582 msid:PA_Tf8kWq2vL2n4x TR_VCz3nHs8kLpQ
m=video 0 UDP/TLS/RTP/SAVPF 96
c=IN IP4 0.0.0.0
a=mid:4
a=inactive
a=rtpmap:96 VP8/90000
)";

// A media server's answer to a publisher offer with audio, a simulcast video track and the
// data channel: session-level ICE credentials and fingerprint, passive setup, simulcast recv.
inline constexpr std::string_view kServerPublisherAnswer = R"(v=0
o=- 1702451823907716418 1702451823 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:sha-256 0E:3D:91:B7:4A:C5:28:F0:6D:12:E9:7B:A4:53:C8:1F:BD:60:2E:97:45:D8:0A:F3:6C:B1:74:29:E5:83:1D:CA
a=ice-lite
a=ice-ufrag:pYvXgQTbWLmQzrcs
a=ice-pwd:GxEkVEhxlPztkcjBVaPnyYArIoZujLHd
a=extmap-allow-mixed
a=group:BUNDLE 0 1 2
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:passive
a=mid:0
a=ice-ufrag:pYvXgQTbWLmQzrcs
a=ice-pwd:GxEkVEhxlPztkcjBVaPnyYArIoZujLHd
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=fmtp:111 minptime=10;useinbandfec=1
a=rtcp-fb:111 transport-cc
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=recvonly
a=candidate:3975213283 1 udp 2130706431 203.0.113.5 7882 typ host
a=candidate:3975213283 2 udp 2130706431 203.0.113.5 7882 typ host
a=candidate:1532425734 1 tcp 1671430143 203.0.113.5 7881 typ host tcptype passive
a=candidate:1532425734 2 tcp 1671430143 203.0.113.5 7881 typ host tcptype passive
a=candidate:2891523345 1 udp 16777215 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0
a=end-of-candidates
m=video 9 UDP/TLS/RTP/SAVPF 96 97
c=IN IP4 0.0.0.0
a=setup:passive
a=mid:1
a=ice-ufrag:pYvXgQTbWLmQzrcs
a=ice-pwd:GxEkVEhxlPztkcjBVaPnyYArIoZujLHd
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtcp-fb:96 transport-cc
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=recvonly
a=rid:q recv
a=rid:h recv
a=rid:f recv
a=simulcast:recv q;h;f
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=setup:passive
a=mid:2
a=sendrecv
a=sctp-port:5000
a=max-message-size:262144
)";

// A browser's offer with simulcast (RID restrictions, a paused layer), candidates of every type
// (IPv4, IPv6, mDNS, srflx, prflx, relay, TCP active/passive/so) with their extensions, and
// attributes this stack has no field for (kept verbatim).
inline constexpr std::string_view kBrowserSimulcastOffer = R"(v=0
o=- 7145390163449451347 0 IN IP4 0.0.0.0
s=-
t=0 0
a=sendrecv
a=fingerprint:sha-256 A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90
a=fingerprint:sha-512 11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00
a=group:BUNDLE 0 1
a=ice-options:trickle
a=msid-semantic:WMS *
a=x-custom-session-flag
m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101
c=IN IP4 0.0.0.0
b=AS:64
a=sendrecv
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2/recvonly urn:ietf:params:rtp-hdrext:csrc-audio-level
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid
a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1
a=fmtp:101 0-15
a=ice-pwd:9a1b2c3d4e5f60718293a4b5c6d7e8f9
a=ice-ufrag:f00dcafe
a=mid:0
a=msid:{5a3c7e41-1d2b-4c8e-9f0a-112233445566} {a9b8c7d6-e5f4-4321-8765-0fedcba98765}
a=ptime:20
a=maxptime:120
a=rtcp-mux
a=rtpmap:109 opus/48000/2
a=rtpmap:9 G722/8000/1
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:101 telephone-event/8000/1
a=setup:actpass
a=ssrc:4027265453 cname:{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}
a=candidate:0 1 UDP 2122252543 192.168.1.20 54321 typ host
a=candidate:1 1 UDP 2122187007 2001:db8::20 54322 typ host
a=candidate:2 1 UDP 2122121471 3f2a91c4-6a3b-4c1d-8e2f-0a1b2c3d4e5f.local 54323 typ host
a=candidate:3 1 TCP 2105524479 192.168.1.20 9 typ host tcptype active
a=candidate:4 1 TCP 2105458943 192.168.1.20 9 typ host tcptype so
a=candidate:5 1 UDP 1686052863 198.51.100.20 54321 typ srflx raddr 192.168.1.20 rport 54321
a=candidate:6 1 UDP 1853824767 198.51.100.21 61000 typ prflx raddr 192.168.1.20 rport 54321
a=candidate:7 1 UDP 92217087 203.0.113.50 62000 typ relay raddr 198.51.100.20 rport 54321
a=candidate:8 1 udp 41885439 203.0.113.50 62001 typ relay raddr 198.51.100.20 rport 54321 generation 0 ufrag f00dcafe network-id 1 network-cost 10
a=end-of-candidates
m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98
c=IN IP4 0.0.0.0
b=TIAS:2500000
a=sendonly
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:4 urn:ietf:params:rtp-hdrext:framemarking
a=extmap:5 urn:ietf:params:rtp-hdrext:toffset
a=extmap:6/recvonly urn:ietf:params:rtp-hdrext:ntp-64
a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:8 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1
a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1
a=fmtp:120 max-fs=12288;max-fr=60
a=fmtp:124 apt=120
a=fmtp:121 max-fs=12288;max-fr=60
a=fmtp:125 apt=121
a=fmtp:127 apt=126
a=fmtp:98 apt=97
a=ice-pwd:9a1b2c3d4e5f60718293a4b5c6d7e8f9
a=ice-ufrag:f00dcafe
a=mid:1
a=msid:{5a3c7e41-1d2b-4c8e-9f0a-112233445566} {c0ffee00-1111-2222-3333-444455556666}
a=rid:h send pt=120,121;max-width=1280;max-height=720;max-fps=30
a=rid:m send max-width=640;max-height=360
a=rid:l send max-br=150000
a=rtcp-fb:120 nack
a=rtcp-fb:120 nack pli
a=rtcp-fb:120 ccm fir
a=rtcp-fb:120 goog-remb
a=rtcp-fb:120 transport-cc
a=rtcp-fb:* ccm tmmbr
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:120 VP8/90000
a=rtpmap:124 rtx/90000
a=rtpmap:121 VP9/90000
a=rtpmap:125 rtx/90000
a=rtpmap:126 H264/90000
a=rtpmap:127 rtx/90000
a=rtpmap:97 H264/90000
a=rtpmap:98 rtx/90000
a=setup:actpass
a=simulcast:send h;m;~l
a=ssrc-group:SIM 111111111 222222222 333333333
a=ssrc:111111111 cname:{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}
a=ssrc:222222222 cname:{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}
a=ssrc:333333333 cname:{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}
a=x-custom-flag:conference
)";

// An old-style description: no mid, no BUNDLE, session-level connection, static payload types
// without rtpmap, and the optional session lines of RFC 8866.
inline constexpr std::string_view kLegacyAudio = R"(v=0
o=alice 2890844526 2890844527 IN IP4 host.example.com
s=A call
i=A short session
u=http://www.example.com/seminars/sdp.pdf
e=alice@example.com (Alice)
p=+1 617 555-6011
c=IN IP4 192.0.2.33
b=CT:128
t=2873397496 2873404696
r=7d 1h 0 25h
z=2882844526 -1h 2898848070 0
k=prompt
a=recvonly
m=audio 49170 RTP/AVP 0 8 9
i=voice
a=rtpmap:0 PCMU/8000
a=ptime:20
m=video 51372/2 RTP/AVP 31
a=rtpmap:31 H261/90000
)";

}  // namespace tavrin::rtc::sdp::testing
