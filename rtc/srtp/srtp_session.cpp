#include "rtc/srtp/srtp_session.h"

#include <atomic>

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavrin::rtc {

static_assert(SrtpSession::kMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4);

struct SrtpSession::Context {
  std::mutex mu;
  srtp_t ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) srtp_dealloc(ctx);
  }
};

namespace {

// The library keeps a process-wide crypto kernel that must be initialised once before any
// session is made; it is never shut down, since sessions may live until the process ends.
// Its self-tests of the ciphers take tens of milliseconds the first time.
struct Library {
  std::once_flag once;
  srtp_err_status_t status = srtp_err_status_ok;
  std::atomic<bool> ready{false};
};
Library& TheLibrary() {
  static Library lib;
  return lib;
}

Error InitLibrary() {
  Library& lib = TheLibrary();
  std::call_once(lib.once, [&] {
    lib.status = srtp_init();
    lib.ready = true;
  });
  if (lib.status != srtp_err_status_ok) return Error("could not initialise SRTP");
  return Error();
}

}  // namespace

Error SrtpSession::Prepare() {
  return InitLibrary();
}

bool SrtpSession::Prepared() {
  return TheLibrary().ready.load();
}

namespace {

Error MapStatus(srtp_err_status_t s, const char* what) {
  switch (s) {
    case srtp_err_status_ok:
      return Error();
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return SrtpSession::ErrReplay();
    case srtp_err_status_auth_fail:
      return SrtpSession::ErrAuthentication();
    default:
      return Error(std::string(what) + " failed (libsrtp error " + std::to_string(s) + ")");
  }
}

Result<std::unique_ptr<SrtpSession::Context>> MakeContext(SrtpProfile profile,
                                                          const std::vector<uint8_t>& key,
                                                          const std::vector<uint8_t>& salt,
                                                          srtp_ssrc_type_t direction);

}  // namespace

const Error& SrtpSession::ErrReplay() {
  static const Error e = Error::Sentinel("SRTP packet is a replay");
  return e;
}
const Error& SrtpSession::ErrAuthentication() {
  static const Error e = Error::Sentinel("SRTP packet failed authentication");
  return e;
}
const Error& SrtpSession::ErrNoRoom() {
  static const Error e = Error::Sentinel("no room for the SRTP trailer in the buffer");
  return e;
}

namespace {

Result<std::unique_ptr<SrtpSession::Context>> MakeContext(SrtpProfile profile,
                                                          const std::vector<uint8_t>& key,
                                                          const std::vector<uint8_t>& salt,
                                                          srtp_ssrc_type_t direction) {
  if (key.size() != SrtpKeyLength(profile) || salt.size() != SrtpSaltLength(profile)) {
    return Error("SRTP key or salt has the wrong length");
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::vector<uint8_t> master(key);
  master.insert(master.end(), salt.begin(), salt.end());
  policy.ssrc.type = direction;
  policy.key = master.data();
  policy.window_size = SrtpSession::kReplayWindow;
  // A NACK responder without a retransmission stream sends the very packet again, with the same
  // index; libsrtp refuses that on the sending side unless told to allow it. The bytes are the
  // same, so no key stream is reused for different data.
  policy.allow_repeat_tx = direction == ssrc_any_outbound ? 1 : 0;
  policy.next = nullptr;
  auto ctx = std::make_unique<SrtpSession::Context>();
  const srtp_err_status_t s = srtp_create(&ctx->ctx, &policy);
  std::memset(master.data(), 0, master.size());
  if (s != srtp_err_status_ok) {
    ctx->ctx = nullptr;
    return MapStatus(s, "creating the SRTP session");
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeyingMaterial& keys) {
  if (Error err = InitLibrary()) return err;
  auto tx = MakeContext(keys.profile, keys.local_key, keys.local_salt, ssrc_any_outbound);
  if (!tx) return tx.error();
  auto rx = MakeContext(keys.profile, keys.remote_key, keys.remote_salt, ssrc_any_inbound);
  if (!rx) return rx.error();
  return std::unique_ptr<SrtpSession>(
      new SrtpSession(keys.profile, std::move(*tx), std::move(*rx)));
}

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Context> tx,
                         std::unique_ptr<Context> rx)
    : profile_(profile), tx_(std::move(tx)), rx_(std::move(rx)) {}

SrtpSession::~SrtpSession() = default;

namespace {

template <typename Fn>
Result<size_t> Run(SrtpSession::Context& c, std::span<uint8_t> buffer, size_t length,
                   size_t min_length, Fn fn, const char* what) {
  if (length < min_length || length > buffer.size() || length > INT_MAX) {
    return Error(std::string(what) + ": packet too short");
  }
  int len = static_cast<int>(length);
  srtp_err_status_t s;
  {
    std::lock_guard lock(c.mu);
    s = fn(c.ctx, buffer.data(), &len);
  }
  if (Error err = MapStatus(s, what)) return err;
  return static_cast<size_t>(len);
}

}  // namespace

Result<size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kMaxTrailer) return ErrNoRoom();
  return Run(*tx_, buffer, length, 12, &srtp_protect, "SRTP protect");
}

Result<size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kMaxTrailer) return ErrNoRoom();
  return Run(*tx_, buffer, length, 8, &srtp_protect_rtcp, "SRTCP protect");
}

Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  return Run(*rx_, packet, packet.size(), 12, &srtp_unprotect, "SRTP unprotect");
}

Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  return Run(*rx_, packet, packet.size(), 8, &srtp_unprotect_rtcp, "SRTCP unprotect");
}

}  // namespace tavrin::rtc
