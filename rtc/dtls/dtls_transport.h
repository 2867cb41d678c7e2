// DTLS 1.2 over a PacketTransport (RFC 6347), for DTLS-SRTP (RFC 5764) and SCTP (RFC 8261).
//
// The transport runs the handshake in the role that the session description's setup attribute
// gives, authenticates the peer by the fingerprint of the remote description, negotiates an SRTP
// protection profile through the use_srtp extension and exports the SRTP keying material. Once
// connected it is itself a PacketTransport: Send() encrypts one datagram of application data and
// the receiver gets each decrypted one (SCTP sits here).
//
// Threads: incoming datagrams are processed on the lower transport's thread; handshake flights
// are retransmitted by a timer on an event loop (the connection's, or one of the transport's
// own), armed only while the handshake runs. The state callback and the receiver run on those
// threads, never under the transport's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/base/callback_slot.h"
#include "rtc/base/dtls_role.h"
#include "rtc/base/event_loop.h"
#include "rtc/base/log.h"
#include "rtc/base/packet_transport.h"
#include "rtc/base/srtp_keying.h"
#include "rtc/dtls/certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace tavrin::rtc {

enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };
const char* DtlsStateName(DtlsState state);

struct DtlsConfig {
  DtlsRole role = DtlsRole::kClient;
  std::shared_ptr<const DtlsCertificate> certificate;
  // From the remote description; the handshake fails unless the peer's certificate matches.
  DtlsFingerprint remote_fingerprint;
  // Offered in this order; empty disables the use_srtp extension (data-only connections).
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmHmacSha1_80};
  // First handshake retransmission; doubles on each further one up to 60 s.
  std::chrono::milliseconds retransmit_interval{100};
  // The connection fails when the handshake has not completed within this time.
  std::chrono::milliseconds handshake_timeout{30000};
  // Largest datagram sent.
  size_t mtu = 1200;
  LoggerFactoryPtr logger_factory;
  // Runs the retransmission timer; when null, Start() makes a loop for this transport alone.
  EventLoopPtr loop;
};

class DtlsTransport : public PacketTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  using StateCallback = std::function<void(DtlsState)>;

  // Makes the transport and installs it as the receiver of `lower`. A client sends nothing
  // before Start(). A server answers a client's first flight as soon as it arrives, and a lower
  // transport that kept such a flight for it hands it over while it is being attached, that is
  // inside Create: the handshake may then be under way, or done, before Create returns. A
  // caller that must see every transition passes `on_state` here, installed before the
  // transport is attached; SetStateCallback() replaces it later.
  static Result<std::shared_ptr<DtlsTransport>> Create(std::shared_ptr<PacketTransport> lower,
                                                       DtlsConfig config,
                                                       StateCallback on_state = nullptr);
  ~DtlsTransport() override;

  // Starts the handshake (the client sends its first flight; the server waits for it).
  Error Start();
  // Sends close_notify when connected, stops the timer and detaches from the lower
  // transport. Idempotent; safe from the transport's own callbacks.
  void Close();

  void SetStateCallback(StateCallback cb) { state_cb_.Set(std::move(cb)); }
  DtlsState state() const;
  DtlsRole role() const { return config_.role; }

  // The negotiated profile and keys; an error before the handshake completed or when no SRTP
  // profile was negotiated.
  Result<SrtpKeyingMaterial> ExportSrtpKeyingMaterial() const;

  // PacketTransport: application data over the established connection.
  Error Send(std::span<const uint8_t> packet) override;
  void SetReceiver(Receiver receiver) override { receiver_.Set(std::move(receiver)); }

  // Errors that callers recognise.
  static const Error& ErrNotConnected();
  static const Error& ErrFingerprintMismatch();

 private:
  DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config);
  Error Init() REQUIRES(mu_);
  void OnLowerPacket(std::span<const uint8_t> packet);
  // On the loop: handles the retransmission or the handshake deadline that came due.
  void OnTimer();
  // Under mu_: arms the timer for the next retransmission or the deadline while the handshake
  // runs, cancels it otherwise.
  void ArmTimerLocked() REQUIRES(mu_);
  // Runs the handshake one step; returns the new state when it changed. Caller holds mu_.
  void StepHandshakeLocked(std::vector<DtlsState>& transitions) REQUIRES(mu_);
  void FailLocked(std::vector<DtlsState>& transitions, const char* why) REQUIRES(mu_);
  // The timer met an exception: logs it and marks the transport failed.
  void FailFromException(const char* what);
  void ReportTransitions(const std::vector<DtlsState>& transitions);

  // OpenSSL glue. The analysis cannot see that OpenSSL runs these inside the SSL calls made
  // under the transport's mu_, so it is off for those that touch guarded fields.
  static int BioWrite(BIO* bio, const char* data, int len) NO_THREAD_SAFETY_ANALYSIS;
  static int BioRead(BIO* bio, char* data, int len) NO_THREAD_SAFETY_ANALYSIS;
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) NO_THREAD_SAFETY_ANALYSIS;
  static unsigned int TimerCallback(SSL* ssl, unsigned int previous_us);

  const DtlsConfig config_;
  const std::shared_ptr<PacketTransport> lower_;
  ScopedLoggerPtr log_;

  mutable Mutex mu_;
  SSL_CTX* ctx_ GUARDED_BY(mu_) = nullptr;
  SSL* ssl_ GUARDED_BY(mu_) = nullptr;
  struct BioMethod;
  std::shared_ptr<BioMethod> bio_method_ GUARDED_BY(mu_);
  DtlsState state_ GUARDED_BY(mu_) = DtlsState::kNew;
  bool started_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool fingerprint_mismatch_ GUARDED_BY(mu_) = false;
  Error last_write_error_ GUARDED_BY(mu_);
  // The datagram that BioRead hands to OpenSSL.
  std::span<const uint8_t> pending_read_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point handshake_deadline_ GUARDED_BY(mu_);
  std::unique_ptr<LoopTimer> timer_ GUARDED_BY(mu_);  // from Start()
  EventLoopPtr own_loop_ GUARDED_BY(mu_);             // made by Start() when the config has none

  CallbackSlot<DtlsState> state_cb_;
  CallbackSlot<std::span<const uint8_t>> receiver_;
};

}  // namespace tavrin::rtc
