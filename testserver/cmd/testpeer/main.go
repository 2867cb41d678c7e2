// Command testpeer is a WebRTC peer for interop tests, driven by a test over its standard input
// and output. It gathers and accepts loopback candidates only.
//
// Protocol: one JSON object per line in each direction.
//
// A command is {"id": N, "cmd": NAME, ...arguments}. Every command gets exactly one reply,
// {"id": N, "ok": true, ...results} or {"id": N, "ok": false, "error": TEXT}, in the order the
// commands were sent. Events are {"event": NAME, ...fields} and may come at any time, also
// between a command and its reply. The process ends when its standard input closes.
//
// Commands (arguments → results):
//
//	init              config: {iceDisconnectedMs, iceFailedMs, iceKeepaliveMs, ipv6, nack,
//	                  rtcpReports, twcc, noSrtpReplayProtection, headerExtensions: [uri]} →
//	                  creates the peer connection; every other command needs it
//	announceMaxMessageSize size: descriptions handed out from now on carry
//	                  a=max-message-size:size in their data channel section (0: none)
//	createOffer       iceRestart, setLocal → type, sdp
//	createAnswer      setLocal → type, sdp
//	restartIce        → type, sdp: an offer with new ICE credentials, applied locally
//	setLocal          type, sdp
//	setRemote         type, sdp
//	localDescription  → type, sdp (empty when none is applied)
//	addCandidate      candidate: {candidate, sdpMid, sdpMLineIndex, usernameFragment} → dropped:
//	                  true when the candidate is not on a loopback address and was ignored
//	createDataChannel label, ordered, maxRetransmits, maxPacketLifeTime, protocol, negotiated, id
//	send              label, and text (a text message) or base64 (a binary message); binary
//	                  messages up to 65,536 bytes
//	sendBulk          label, size, count → "bulkSent" event when done
//	echo              on: send every received message back on its channel
//	addTrack          trackId, streamId, mimeType (default audio/opus), clockRate, channels
//	writeRtp          trackId, packets: [{seq, ts, marker, base64}]
//	generateRtp       trackId, count, payloadSize, firstSeq, firstTs, tsStep, intervalMs →
//	                  "rtpWritten" event {count, elapsedNs} when done
//	writeRtcp         base64: a compound RTCP packet in wire form
//	dropRtp           direction ("send" or "recv"), seq: discard the next such packet at the
//	                  wire (below the NACK responder and generator); the retransmission of
//	                  a "recv" drop passes only with noSrtpReplayProtection
//	blockIce          ms: the peer's UDP sockets neither send nor receive for ms milliseconds
//	                  (0 lifts a block)
//	state             → ice, connection
//	close             closes the peer connection
//
// Events: candidate {candidate}, gatheringComplete, iceState {state}, connectionState {state},
// signalingState {state}, dataChannel {label, id, ordered, maxRetransmits, protocol} (opened by
// the remote peer), open {label, sinceRemoteNs}, closed {label}, message {label, binary, len,
// hash, base64}, bulkSent {label, count, bytes, error}, track {trackId, streamId, kind,
// mimeType, ssrc, payloadType}, rtp {trackId, ssrc, seq, ts, marker, pt, extensions, payload:
// {len, hash, base64}}, rtcp {direction, trackId, packets}, dropped {direction, ssrc, seq},
// rtpWritten {trackId, count, elapsedNs, error}, error {text}. Payloads over 4,096 bytes
// carry no base64; hash is the FNV-1a 64-bit hash of the payload in hex.
package main

import (
	"bufio"
	"fmt"
	"os"

	"tavrin/testserver/internal/jsonl"
)

func main() {
	out := jsonl.NewWriter(os.Stdout)
	s := &session{out: out}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 64<<10), 16<<20)
	for in.Scan() {
		s.handle(in.Bytes())
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, "testpeer: reading commands:", err)
	}
	s.close()
}
