/*
 * Runs a DTLS 1.2 session over a datagram transport, with OpenSSL doing the protocol and a custom
 * BIO joining the two. An incoming datagram is parked in pending_read_, and OpenSSL pulls it from
 * there during a handshake step or a read; outgoing records go straight to the lower transport. A
 * timer drives retransmission and the overall handshake deadline. The session and its state are
 * guarded by mu_. State changes and decrypted data are collected under that lock and delivered
 * after it is released, so callbacks may call back in.
 */
#include "rtc/dtls/dtls_transport.h"

#include "common/guarded.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrin::rtc {

const char* DtlsStateName(DtlsState state) {
  switch (state) {
    case DtlsState::kNew:
      return "new";
    case DtlsState::kConnecting:
      return "connecting";
    case DtlsState::kConnected:
      return "connected";
    case DtlsState::kClosed:
      return "closed";
    case DtlsState::kFailed:
      return "failed";
  }
  return "unknown";
}

// Owns the BIO method table. As a member it is released after the destructor body has freed the
// session, so the table outlives the BIO that uses it.
struct DtlsTransport::BioMethod {
  BIO_METHOD* method = nullptr;
  ~BioMethod() { BIO_meth_free(method); }
};

namespace {

// Upper bound for the doubling in TimerCallback(): 60 seconds, in microseconds.
constexpr unsigned int kMaxRetransmitUs = 60u * 1000 * 1000;
// Every suite uses ECDHE, which gives forward secrecy. RSA variants are listed beside the ECDSA
// ones because a peer may hold an RSA certificate, although Generate() makes ECDSA ones.
constexpr const char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// Empties the calling thread's OpenSSL error queue, oldest entry first. Draining matters beyond
// the message: SSL_get_error() consults that queue, so leftovers could distort the result of a
// later call.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

const Error& DtlsTransport::ErrNotConnected() {
  static const Error e = Error::Sentinel("DTLS transport is not connected");
  return e;
}

const Error& DtlsTransport::ErrFingerprintMismatch() {
  static const Error e = Error::Sentinel(
      "remote certificate does not match the fingerprint of the remote description");
  return e;
}

DtlsTransport::DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config)
    : config_(std::move(config)), lower_(std::move(lower)) {
  auto factory = config_.logger_factory ? config_.logger_factory : LoggerFactory::FromEnvironment();
  log_ = factory->NewLogger("dtls");
}

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<PacketTransport> lower,
                                                             DtlsConfig config,
                                                             StateCallback on_state) {
  if (!lower) return Error("DTLS transport needs a lower transport");
  if (!config.certificate) return Error("DTLS transport needs a certificate");
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(lower), std::move(config)));
  {
    MutexLock lock(t->mu_);  // uncontended: the transport is not shared yet
    // On failure the lock, declared after t, is released before t is destroyed. The destructor
    // needs that, since Close() takes mu_.
    if (Error err = t->Init()) return err;
  }
  // Before the transport is attached: a flight held for it is handled during the attachment.
  if (on_state) t->state_cb_.Set(std::move(on_state));
  // The lower transport keeps this closure while the DTLS transport keeps the lower one. A strong
  // pointer here would form a cycle and neither would be freed.
  std::weak_ptr<DtlsTransport> weak = t;
  t->lower_->SetReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->OnLowerPacket(packet);
  });
  return t;
}

// Builds the context, the BIO method and the session, in that order. An error return leaves the
// finished parts in the members for the destructor, which accepts null pointers for the rest.
Error DtlsTransport::Init() {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return Error("could not create DTLS context: " + OpenSslErrors());
  // Minimum and maximum are equal, so nothing but DTLS 1.2 is negotiated.
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // With SSL_OP_NO_QUERY_MTU OpenSSL does not ask the BIO for the path MTU; the value set by
  // DTLS_set_link_mtu() below applies.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx_, kCiphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx_, "P-256:X25519:P-384") != 1 ||
      SSL_CTX_use_certificate(ctx_, config_.certificate->cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, config_.certificate->key()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    return Error("could not configure DTLS context: " + OpenSslErrors());
  }
  // Peers present self-signed certificates: the chain is not validated, the leaf is checked
  // against the remote fingerprint instead.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &VerifyCallback);
  // OpenSSL expects one colon-separated list in order of preference, such as
  // "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80". With no profiles the extension is left out, as
  // for a data-only connection.
  if (!config_.srtp_profiles.empty()) {
    std::string profiles;
    for (SrtpProfile p : config_.srtp_profiles) {
      if (!profiles.empty()) profiles += ':';
      profiles += SrtpProfileName(p);
    }
    // Returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, profiles.c_str()) != 0) {
      return Error("could not enable SRTP profiles: " + OpenSslErrors());
    }
  }

  bio_method_ = std::make_shared<BioMethod>();
  bio_method_->method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin-dtls");
  if (bio_method_->method == nullptr) return Error("could not create DTLS BIO method");
  BIO_meth_set_write(bio_method_->method, &BioWrite);
  BIO_meth_set_read(bio_method_->method, &BioRead);
  BIO_meth_set_ctrl(bio_method_->method, &BioCtrl);
  // OpenSSL refuses to read or write through a BIO that is not marked initialized.
  BIO_meth_set_create(bio_method_->method, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Error("could not create DTLS session: " + OpenSslErrors());
  BIO* bio = BIO_new(bio_method_->method);
  if (bio == nullptr) return Error("could not create DTLS BIO");
  // A raw pointer is enough, because the destructor frees the session, and the BIO with it, while
  // this object still exists.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO
  // Lets VerifyCallback() and TimerCallback(), which receive only OpenSSL objects, find their
  // transport.
  SSL_set_app_data(ssl_, this);
  DTLS_set_timer_cb(ssl_, &TimerCallback);
  DTLS_set_link_mtu(ssl_, static_cast<long>(config_.mtu));
  if (config_.role == DtlsRole::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return Error();
}

// Close() comes first: it stops the timer and detaches the receiver, the two paths that could
// still enter the session. Destroying a transport that is still open therefore also reports
// kClosed.
DtlsTransport::~DtlsTransport() {
  Close();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

DtlsState DtlsTransport::state() const {
  MutexLock lock(mu_);
  return state_;
}

// Works once; a second call, or a call after Close(), returns an error. A server may already have
// left kNew because a client's packet came early. Its state and deadline are then kept, and this
// call just adds the timer.
Error DtlsTransport::Start() {
  std::vector<DtlsState> transitions;
  {
    MutexLock lock(mu_);
    if (started_ || closing_) return Error("DTLS transport already started");
    started_ = true;
    if (state_ == DtlsState::kNew) {
      state_ = DtlsState::kConnecting;
      transitions.push_back(state_);
      handshake_deadline_ = std::chrono::steady_clock::now() + config_.handshake_timeout;
      // A client speaks first, so this step sends its opening flight. A server waits for
      // OnLowerPacket().
      if (config_.role == DtlsRole::kClient) StepHandshakeLocked(transitions);
    }
    EventLoopPtr loop = config_.loop;
    // Kept in own_loop_ so that Close() stops a loop made here but leaves a configured, possibly
    // shared one running.
    if (!loop) loop = own_loop_ = EventLoop::Create("dtls-timer");
    timer_ = std::make_unique<LoopTimer>(std::move(loop));
    ArmTimerLocked();
  }
  ReportTransitions(transitions);
  return Error();
}

// Sets one timer for the earlier of two events: the handshake deadline and OpenSSL's next
// retransmission. With 30 s left and a retransmission due in 400 ms, it wakes after 400 ms.
// Outside kConnecting it cancels instead. Before Start() there is no timer and the call does
// nothing. Needs mu_.
void DtlsTransport::ArmTimerLocked() {
  if (!timer_) return;
  if (closing_ || state_ != DtlsState::kConnecting) {
    timer_->Cancel();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  auto wake = handshake_deadline_;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    wake = std::min(wake,
                    now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  }
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  timer_->Arm(wake - now, [weak] {
    // Holds the transport only while handling one wake-up, so that the last owner may let go
    // of it at any time.
    auto self = weak.lock();
    if (!self) return;
    // A state callback that throws fails the handshake instead of ending the process.
    RunGuarded([&] { self->OnTimer(); }, [&](const char* what) { self->FailFromException(what); });
  });
}

void DtlsTransport::OnTimer() {
  std::vector<DtlsState> transitions;
  {
    MutexLock lock(mu_);
    // A packet or Close() may have ended the handshake between the wake-up and taking the lock.
    if (closing_ || state_ != DtlsState::kConnecting) return;
    if (std::chrono::steady_clock::now() >= handshake_deadline_) {
      FailLocked(transitions, "handshake timed out");
    } else if (DTLSv1_handle_timeout(ssl_) < 0) {
      FailLocked(transitions, "handshake retransmission failed");
    }
    ArmTimerLocked();
  }
  ReportTransitions(transitions);
}

// Later calls return at once. A transport that has failed stays kFailed and reports nothing more.
void DtlsTransport::Close() {
  std::vector<DtlsState> transitions;
  EventLoopPtr own_loop;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    if (state_ == DtlsState::kConnected) {
      SSL_shutdown(ssl_);  // sends close_notify
    }
    if (state_ != DtlsState::kFailed && state_ != DtlsState::kClosed) {
      state_ = DtlsState::kClosed;
      transitions.push_back(state_);
    }
    if (timer_) timer_->Cancel();
    own_loop = own_loop_;
  }
  // Joins the transport's own loop, unless this runs on it (then it ends by itself).
  if (own_loop) own_loop->Stop();
  lower_->SetReceiver(nullptr);
  ReportTransitions(transitions);
}

// Takes one datagram from the lower transport. Anything whose first byte lies outside 20..63, such
// as STUN (0..3) or RTP (128..191), is ignored, so the lower transport may carry other protocols
// too.
void DtlsTransport::OnLowerPacket(std::span<const uint8_t> packet) {
  if (ClassifyPacket(packet) != PacketClass::kDtls) return;
  std::vector<DtlsState> transitions;
  std::vector<std::vector<uint8_t>> received;
  bool handshaking = false;
  {
    MutexLock lock(mu_);
    if (closing_ || state_ == DtlsState::kFailed || state_ == DtlsState::kClosed) return;
    // Only a view of the caller's bytes, valid during this call. It has to be empty again before
    // mu_ is released, or a later BioRead() would touch memory that is gone.
    pending_read_ = packet;
    if (state_ == DtlsState::kNew) {
      // A client's first flight may arrive before the server has been started.
      if (config_.role == DtlsRole::kServer) {
        state_ = DtlsState::kConnecting;
        transitions.push_back(state_);
        handshake_deadline_ = std::chrono::steady_clock::now() + config_.handshake_timeout;
      } else {
        // A client that has not been started has no handshake to continue, so the datagram is
        // dropped.
        pending_read_ = {};
        return;
      }
    }
    handshaking = state_ == DtlsState::kConnecting;
    if (handshaking) StepHandshakeLocked(transitions);
    // The timer cares only about the handshake's retransmission deadline: an established
    // association's records leave it alone.
    if (handshaking || !transitions.empty()) ArmTimerLocked();
    // Tested afresh rather than as an else branch: the step above may just have completed the
    // handshake, and the same datagram can also hold application data.
    if (state_ == DtlsState::kConnected) {
      // One datagram may contain several records, so reading goes on until OpenSSL wants more
      // input. The buffer holds the largest plaintext a record may carry, 2^14 bytes.
      for (;;) {
        uint8_t buf[16384];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          received.emplace_back(buf, buf + n);
          continue;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) {
          log_->Debug("peer sent close_notify");
          state_ = DtlsState::kClosed;
          transitions.push_back(state_);
        } else if (err != SSL_ERROR_WANT_READ) {
          // A record that fails to decrypt or authenticate is dropped (RFC 6347 4.1.2.7).
          ERR_clear_error();
          if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) {
            state_ = DtlsState::kClosed;
            transitions.push_back(state_);
          }
        }
        break;
      }
    }
    pending_read_ = {};
  }
  // States go out before data, so a listener hears kConnected before the first payload arrives.
  // Payloads were copied into received, which lets delivery happen without the lock.
  ReportTransitions(transitions);
  for (const auto& data : received) receiver_.Call(std::span<const uint8_t>(data));
}

// Advances the handshake with whatever pending_read_ holds and appends any state change to
// transitions. Needing more input is the normal outcome and changes nothing. The caller holds mu_,
// re-arms the timer and reports the transitions after unlocking.
void DtlsTransport::StepHandshakeLocked(std::vector<DtlsState>& transitions) {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // The verify callback has checked the certificate; check again here so that no path through
    // the library can skip it.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    bool ok = peer != nullptr;
    if (ok) {
      auto fp = ComputeFingerprint(peer, config_.remote_fingerprint.algorithm);
      ok = fp.ok() && fp->Matches(config_.remote_fingerprint);
    }
    if (!ok) {
      fingerprint_mismatch_ = true;
      FailLocked(transitions, ErrFingerprintMismatch().message().c_str());
      return;
    }
    // Not a failure, since the session can still carry data; ExportSrtpKeyingMaterial() returns an
    // error later.
    if (!config_.srtp_profiles.empty() && SSL_get_selected_srtp_profile(ssl_) == nullptr) {
      log_->Debug("peer negotiated no SRTP profile");
    }
    state_ = DtlsState::kConnected;
    transitions.push_back(state_);
    log_->Debugf("handshake complete (%s)", SSL_get_cipher_name(ssl_));
    return;
  }
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  // VerifyCallback() sets this flag during the handshake call. Reporting the mismatch tells more
  // than OpenSSL's general verification error.
  if (fingerprint_mismatch_) {
    ERR_clear_error();
    FailLocked(transitions, ErrFingerprintMismatch().message().c_str());
    return;
  }
  const std::string why = OpenSslErrors();
  FailLocked(transitions, why.empty() ? "handshake failed" : why.c_str());
}

// Records the failure but leaves the timer alone: each path that gets here calls ArmTimerLocked()
// afterwards, which cancels it.
void DtlsTransport::FailLocked(std::vector<DtlsState>& transitions, const char* why) {
  log_->Errorf("DTLS handshake failed: %s", why);
  state_ = DtlsState::kFailed;
  transitions.push_back(state_);
}

void DtlsTransport::FailFromException(const char* what) {
  log_->Errorf("DTLS timer: %s; the transport fails", what);
  MutexLock lock(mu_);
  // Not reported: the callback that would hear of it is the one that just threw.
  if (state_ != DtlsState::kClosed) state_ = DtlsState::kFailed;
  ArmTimerLocked();  // cancels
}

// Call without mu_ held. One pass may deliver two states, for example kConnecting and then kFailed
// when a server's first packet breaks the handshake.
void DtlsTransport::ReportTransitions(const std::vector<DtlsState>& transitions) {
  for (DtlsState s : transitions) state_cb_.Call(s);
}

// Exports one block of secret bytes and cuts it up by role. Both endpoints derive the same block,
// so the client's local half is the server's remote half. Returns an error unless the session is
// connected and an SRTP profile was agreed.
Result<SrtpKeyingMaterial> DtlsTransport::ExportSrtpKeyingMaterial() const {
  MutexLock lock(mu_);
  if (state_ != DtlsState::kConnected) return ErrNotConnected();
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (p == nullptr) return Error("no SRTP profile was negotiated");
  SrtpKeyingMaterial km;
  if (p->id == SRTP_AEAD_AES_128_GCM) {
    km.profile = SrtpProfile::kAeadAes128Gcm;
  } else if (p->id == SRTP_AES128_CM_SHA1_80) {
    km.profile = SrtpProfile::kAes128CmHmacSha1_80;
  } else {
    return Error("unsupported SRTP profile negotiated");
  }
  const size_t key_len = SrtpKeyLength(km.profile);
  const size_t salt_len = SrtpSaltLength(km.profile);
  // Two keys and two salts: 2 * (16 + 12) = 56 bytes for GCM, 2 * (16 + 14) = 60 for the SHA-1
  // profile. For GCM the parts start at offsets 0, 16, 32 and 44.
  std::vector<uint8_t> block(2 * (key_len + salt_len));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label is passed without its terminating zero, which would otherwise enter the derivation
  // and give keys the peer does not share. No context value is used.
  if (SSL_export_keying_material(ssl_, block.data(), block.size(), kLabel, sizeof kLabel - 1,
                                 nullptr, 0, 0) != 1) {
    return Error("could not export SRTP keying material");
  }
  // client key | server key | client salt | server salt
  const uint8_t* client_key = block.data();
  const uint8_t* server_key = client_key + key_len;
  const uint8_t* client_salt = server_key + key_len;
  const uint8_t* server_salt = client_salt + salt_len;
  const bool client = config_.role == DtlsRole::kClient;
  const uint8_t* lk = client ? client_key : server_key;
  const uint8_t* ls = client ? client_salt : server_salt;
  const uint8_t* rk = client ? server_key : client_key;
  const uint8_t* rs = client ? server_salt : client_salt;
  km.local_key.assign(lk, lk + key_len);
  km.local_salt.assign(ls, ls + salt_len);
  km.remote_key.assign(rk, rk + key_len);
  km.remote_salt.assign(rs, rs + salt_len);
  return km;
}

Error DtlsTransport::Send(std::span<const uint8_t> packet) {
  MutexLock lock(mu_);
  if (state_ != DtlsState::kConnected || closing_) return ErrNotConnected();
  if (packet.empty()) return Error("cannot send an empty DTLS record");
  // BioWrite() runs inside SSL_write() and cannot report a lower-transport error through OpenSSL,
  // so it leaves it here. Clearing it first keeps an earlier failure from being returned for this
  // packet.
  last_write_error_ = Error();
  const int n = SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  if (n <= 0) {
    ERR_clear_error();
    return Error("DTLS write failed");
  }
  return last_write_error_;
}

int DtlsTransport::BioWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  // Called under mu_ from within OpenSSL. The lower transport never calls back synchronously.
  Error err = self->lower_->Send(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  if (err) self->last_write_error_ = err;
  // A datagram that the network drops is as good as sent; DTLS recovers by retransmission.
  return len;
}

// Hands over the parked datagram once. With nothing parked, the retry flag makes OpenSSL report
// SSL_ERROR_WANT_READ instead of a fatal error. Bytes beyond len are discarded, as with a datagram
// socket.
int DtlsTransport::BioRead(BIO* bio, char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->pending_read_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(self->pending_read_.size(), static_cast<size_t>(len));
  std::memcpy(data, self->pending_read_.data(), n);
  self->pending_read_ = {};
  return static_cast<int>(n);
}

// Answers OpenSSL's queries about the BIO. Flush must succeed, as OpenSSL takes a result of 0 or
// less as a failed write, and nothing is buffered here anyway. The fixed MTU covers a query made
// before BIO_set_data().
long DtlsTransport::BioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return self != nullptr ? static_cast<long>(self->config_.mtu) : 1200;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

// Accepts or rejects the peer's certificate by fingerprint alone, ignoring OpenSSL's own verdict
// in preverify_ok. Runs inside SSL_do_handshake(), so mu_ is already held and must not be taken
// here.
int DtlsTransport::VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  // Depth 0 is the peer's own certificate. Others in the chain are passed over, because the
  // fingerprint does not cover them.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr || self == nullptr) return 0;
  auto fp = ComputeFingerprint(cert, self->config_.remote_fingerprint.algorithm);
  if (!fp.ok() || !fp->Matches(self->config_.remote_fingerprint)) {
    self->fingerprint_mismatch_ = true;
    return 0;
  }
  // Clears the error a self-signed certificate raises, so the session's verify result does not
  // keep it.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Gives OpenSSL the next retransmission wait in microseconds; a previous value of 0 means the
// first one. From 400 ms the waits run 400000, 800000, 1600000 and so on up to 51200000, then stay
// at 60000000. Doubling the cap gives 120000000, which still fits an unsigned int.
unsigned int DtlsTransport::TimerCallback(SSL* ssl, unsigned int previous_us) {
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  if (previous_us == 0) {
    return static_cast<unsigned int>(
        std::chrono::duration_cast<std::chrono::microseconds>(self->config_.retransmit_interval)
            .count());
  }
  return std::min(previous_us * 2, kMaxRetransmitUs);
}

}  // namespace tavrin::rtc
