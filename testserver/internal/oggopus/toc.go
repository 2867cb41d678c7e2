package oggopus

import (
	"errors"
	"fmt"
)

// SampleRate is the rate of Opus granule positions, RTP timestamps and pre-skip: 48 kHz,
// whatever rate the audio was encoded at (RFC 7845 §4, RFC 7587 §4.1).
const SampleRate = 48000

// maxPacketSamples is the longest duration of one Opus packet, 120 ms (RFC 6716 §3.2.5).
const maxPacketSamples = 5760

// frameSamples is the duration of one frame, in 48 kHz samples, of each of the 32
// configurations of the TOC byte (RFC 6716 §3.1, Table 2): SILK-only narrow-, medium- and
// wideband at 10/20/40/60 ms, hybrid super-wide- and fullband at 10/20 ms, and CELT-only
// narrow-, wide-, super-wide- and fullband at 2.5/5/10/20 ms.
var frameSamples = [32]int{
	480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880,
	480, 960, 480, 960,
	120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960,
}

var errEmptyPacket = errors.New("empty Opus packet")

// PacketSamples is the duration of an Opus packet in 48 kHz samples, from its TOC byte and,
// for code 3, its frame count byte (RFC 6716 §3.1, §3.2). It refuses a packet that has no TOC
// byte, a code 3 packet without a frame count or with zero frames, and a packet longer than
// 120 ms; it does not check the frame lengths, which only the decoder needs.
func PacketSamples(packet []byte) (int, error) {
	if len(packet) == 0 {
		return 0, errEmptyPacket
	}
	toc := packet[0]
	frame := frameSamples[toc>>3]
	frames := 1
	switch toc & 0x03 {
	case 0:
	case 1, 2:
		frames = 2
	case 3:
		if len(packet) < 2 {
			return 0, errors.New("Opus code 3 packet without a frame count byte")
		}
		frames = int(packet[1] & 0x3f)
		if frames == 0 {
			return 0, errors.New("Opus code 3 packet with no frames")
		}
	}
	if frames*frame > maxPacketSamples {
		return 0, fmt.Errorf("Opus packet of %d frames of %d samples is longer than 120 ms", frames, frame)
	}
	return frames * frame, nil
}
