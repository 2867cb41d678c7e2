// SRTP and SRTCP (RFC 3711, RFC 7714) keyed from DTLS-SRTP, on libcrypto's AES and SHA-1.
//
// A session holds one context for what this endpoint sends and one for what it receives, each
// with per-SSRC state: the highest index seen (from which the rollover counter is estimated) and,
// on the receiving side, replay windows of kReplayWindow packets for SRTP and for SRTCP. A
// received packet's index is recorded only once it has been authenticated. Sending the same
// packet again is allowed (a NACK responder without a retransmission stream resends the very
// packet). Protect and Unprotect work in place on the caller's buffer and do not allocate for
// packets of a known SSRC (the first packet of an SSRC adds its state). The two directions may
// be used from different threads concurrently; each direction is serialised by its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"
#include "rtc/base/srtp_keying.h"

namespace tavrin::rtc {

class SrtpSession {
 public:
  // Room that Protect needs after the packet: authentication tag and SRTCP index.
  static constexpr size_t kMaxTrailer = 16 + 128 + 4;
  // Packets older than this many indices are refused as replays (SRTP and SRTCP alike); on the
  // sending side, packets older than this are refused too.
  static constexpr unsigned long kReplayWindow = 1024;

  static Result<std::unique_ptr<SrtpSession>> Create(const SrtpKeyingMaterial& keys);
  // Fetches the ciphers from libcrypto now (Create does it otherwise), so that the first session
  // of the process is made quickly. Prepared() is true once that is done.
  static Error Prepare();
  static bool Prepared();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }

  // `buffer` holds the packet in its first `length` bytes and must have kMaxTrailer bytes of
  // room after it. Returns the protected length.
  Result<size_t> ProtectRtp(std::span<uint8_t> buffer, size_t length);
  Result<size_t> ProtectRtcp(std::span<uint8_t> buffer, size_t length);
  // `packet` is the whole protected packet; returns the length of the plain packet at its start.
  Result<size_t> UnprotectRtp(std::span<uint8_t> packet);
  Result<size_t> UnprotectRtcp(std::span<uint8_t> packet);

  static const Error& ErrReplay();
  static const Error& ErrAuthentication();
  static const Error& ErrNoRoom();

  // One direction's keys, per-SSRC state and lock.
  struct Context;

 private:
  SrtpSession(SrtpProfile profile, std::unique_ptr<Context> tx, std::unique_ptr<Context> rx);
  const SrtpProfile profile_;
  std::unique_ptr<Context> tx_;
  std::unique_ptr<Context> rx_;
};

}  // namespace tavrin::rtc
