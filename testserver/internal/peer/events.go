package peer

import (
	"encoding/base64"
	"fmt"
	"hash/fnv"
)

// Sink receives the events of a peer as values that encode to JSON objects with an "event"
// member. It must be safe for concurrent use: events come from the stack's goroutines.
type Sink interface {
	Emit(event any)
}

// SmallPayload is the largest payload that events carry in full; larger ones are reported by
// length and hash only.
const SmallPayload = 4096

// Hash is the FNV-1a 64-bit hash of a payload in 16 lower-case hex digits; the C++ harness
// computes the same to check large payloads without shipping them.
func Hash(b []byte) string {
	h := fnv.New64a()
	h.Write(b)
	return fmt.Sprintf("%016x", h.Sum64())
}

// Payload describes a message or packet payload.
type Payload struct {
	Len    int    `json:"len"`
	Hash   string `json:"hash"`
	Base64 string `json:"base64,omitempty"`
}

func describePayload(b []byte) Payload {
	p := Payload{Len: len(b), Hash: Hash(b)}
	if len(b) <= SmallPayload {
		p.Base64 = base64.StdEncoding.EncodeToString(b)
	}
	return p
}

// CandidateEvent is a locally gathered candidate.
type CandidateEvent struct {
	Event     string        `json:"event"` // "candidate"
	Candidate CandidateInit `json:"candidate"`
}

// GatheringCompleteEvent says that no more local candidates follow.
type GatheringCompleteEvent struct {
	Event string `json:"event"` // "gatheringComplete"
}

// StateEvent reports a new ICE ("iceState"), peer connection ("connectionState") or
// signaling ("signalingState") state.
type StateEvent struct {
	Event string `json:"event"`
	State string `json:"state"`
}

// DataChannelEvent reports a data channel that the remote peer opened.
type DataChannelEvent struct {
	Event          string  `json:"event"` // "dataChannel"
	Label          string  `json:"label"`
	ID             *uint16 `json:"id,omitempty"`
	Ordered        bool    `json:"ordered"`
	MaxRetransmits *uint16 `json:"maxRetransmits,omitempty"`
	Protocol       string  `json:"protocol"`
}

// ChannelEvent reports that a data channel opened ("open") or closed ("closed"). For "open",
// SinceRemoteNs is the time since the last remote description was applied (-1 if none was).
type ChannelEvent struct {
	Event         string `json:"event"`
	Label         string `json:"label"`
	SinceRemoteNs int64  `json:"sinceRemoteNs,omitempty"`
}

// MessageEvent reports one data channel message.
type MessageEvent struct {
	Event  string `json:"event"` // "message"
	Label  string `json:"label"`
	Binary bool   `json:"binary"`
	Payload
}

// BulkSentEvent reports the end of a bulk send.
type BulkSentEvent struct {
	Event string `json:"event"` // "bulkSent"
	Label string `json:"label"`
	Count int    `json:"count"`
	Bytes int64  `json:"bytes"`
	Error string `json:"error,omitempty"`
}

// TrackEvent reports a remote track.
type TrackEvent struct {
	Event       string `json:"event"` // "track"
	TrackID     string `json:"trackId"`
	StreamID    string `json:"streamId"`
	Kind        string `json:"kind"`
	MimeType    string `json:"mimeType"`
	SSRC        uint32 `json:"ssrc"`
	PayloadType uint8  `json:"payloadType"`
}

// Extension is one RTP header extension element.
type Extension struct {
	ID     uint8  `json:"id"`
	URI    string `json:"uri,omitempty"`
	Base64 string `json:"base64"`
}

// RTPEvent reports one received RTP packet.
type RTPEvent struct {
	Event       string      `json:"event"` // "rtp"
	TrackID     string      `json:"trackId"`
	SSRC        uint32      `json:"ssrc"`
	Seq         uint16      `json:"seq"`
	Timestamp   uint32      `json:"ts"`
	Marker      bool        `json:"marker"`
	PayloadType uint8       `json:"pt"`
	Extensions  []Extension `json:"extensions,omitempty"`
	Payload     Payload     `json:"payload"`
}

// RTCPEvent reports one received compound RTCP packet. Direction is "sender" for RTCP read on
// an RTP sender (reports about what we send) and "receiver" for RTCP read on an RTP receiver.
type RTCPEvent struct {
	Event     string       `json:"event"` // "rtcp"
	Direction string       `json:"direction"`
	TrackID   string       `json:"trackId"`
	Packets   []RTCPPacket `json:"packets"`
}

// DroppedEvent reports that an armed drop discarded a packet.
type DroppedEvent struct {
	Event     string `json:"event"` // "dropped"
	Direction string `json:"direction"`
	SSRC      uint32 `json:"ssrc"`
	Seq       uint16 `json:"seq"`
}

// RTPWrittenEvent reports the end of a generated RTP run.
type RTPWrittenEvent struct {
	Event     string `json:"event"` // "rtpWritten"
	TrackID   string `json:"trackId"`
	Count     int    `json:"count"`
	ElapsedNs int64  `json:"elapsedNs"` // from the first write to the end of the last
	Error     string `json:"error,omitempty"`
}

// ErrorEvent reports an error that happened outside any command.
type ErrorEvent struct {
	Event string `json:"event"` // "error"
	Text  string `json:"text"`
}
