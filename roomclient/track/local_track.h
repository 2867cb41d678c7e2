// A local media track fed with already-encoded samples.
//
// WriteSample stamps each sample with RTP timestamps that follow the samples' durations and gaps
// (a "shadow timeline" measures gaps; the packetizer's running timestamp is what goes out),
// packetizes it and writes the packets to every sender the stack has bound the track to. A track
// can instead be fed by a SampleProvider, which a write task of the track paces in real time.
//
// Threads: the application writes and configures; the stack calls Bind and Unbind; per bind an
// RTCP task reads the sender's RTCP; at most one write task runs per provider; onBind/onUnbind run
// on short tasks of their own. The track owns and joins every thread it starts: Close waits for
// the write task, the destructor for all of them. No lock of the track is held while the stack
// writes or while a callback runs.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/one_shot.h"
#include "protocol/signal.pb.h"
#include "roomclient/base/logger.h"
#include "roomclient/base/task_group.h"
#include "rtc/media/media_config.h"
#include "rtc/rtp/packetizer.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/track/track_local.h"

namespace tavrin::roomclient {

// One encoded media sample.
struct MediaSample {
  std::vector<uint8_t> data;  // one encoded frame
  // Capture time; absent when unknown.
  std::optional<std::chrono::system_clock::time_point> timestamp;
  std::chrono::nanoseconds duration{0};       // media covered by the sample
  uint32_t packet_timestamp = 0;              // RTP timestamp chosen by the caller; 0 = none
  uint16_t prev_dropped_packets = 0;          // packets lost just before this sample
  std::any metadata;                          // carried, not used
  std::vector<rtc::rtp::Header> rtp_headers;  // carried, not used
};

struct SampleWriteOptions {
  // Audio level in -dBov (0..127, RFC 6464); absent: no audio-level extension.
  std::optional<uint8_t> audio_level;
};

// A one-shot signal: fired once, waited on by any number of threads.
using Signal = tavrin::OneShot;

// The cancellation context of a write task: cancelled once, observed by the provider.
using CancelContext = Signal;

// The error a SampleProvider returns at the end of its stream.
const Error& ErrEndOfStream();
// Recognisable errors of the track.
const Error& ErrNoPayloader();            // "the requested codec does not have a payloader"
const Error& ErrInvalidDurationSample();  // "invalid duration sample"
const Error& ErrOutOfOrderSample();       // "out-of-order sample"
const Error& ErrAudioLevelOverflow();     // "audio level overflow"
const Error& ErrTooManyDroppedPackets();  // a PrevDroppedPackets of 65535
const Error& ErrNoMatchingCodec();        // no negotiated codec matches the track's
const Error& ErrBindingNotFound();        // Unbind of a binding the track does not have

class SampleProvider {
 public:
  virtual ~SampleProvider() = default;
  // The next sample; ErrEndOfStream at the end. May block; should return when `ctx` is cancelled.
  virtual Result<MediaSample> NextSample(const CancelContext& ctx) = 0;
  virtual Error OnBind() = 0;
  virtual Error OnUnbind() = 0;
  virtual Error Close() = 0;
};

class AudioSampleProvider : public SampleProvider {
 public:
  virtual uint8_t CurrentAudioLevel() = 0;
};

namespace detail {

// The per-track fan-out to the stack's bindings.
class RTPTrack {
 public:
  RTPTrack(rtc::RtpCodecCapability codec, std::string id, std::string stream_id, std::string rid)
      : codec_(std::move(codec)),
        id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        rid_(std::move(rid)),
        bindings_(std::make_shared<const std::vector<Binding>>()) {}

  const rtc::RtpCodecCapability& Codec() const { return codec_; }
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  const std::string& RID() const { return rid_; }

  struct Binding;
  using Bindings = std::shared_ptr<const std::vector<Binding>>;

  // Picks the negotiated codec for the context and makes its binding, without adding it.
  Result<std::pair<rtc::RtpCodecParameters, Binding>> Prepare(
      const rtc::TrackLocalContext& ctx) const;
  void Add(Binding binding);
  Error Unbind(const std::string& binding_id);
  // The bindings now; the list is replaced whole on bind and unbind.
  Bindings Snapshot();
  // Writes the packet to every binding of `bindings` with the binding's SSRC and payload type.
  // Errors of several bindings are joined into one.
  Error WriteRTP(rtc::rtp::Packet&& packet, const Bindings& bindings);

  struct Binding {
    std::string id;
    uint32_t ssrc = 0;
    uint32_t ssrc_rtx = 0;
    uint32_t ssrc_fec = 0;
    uint8_t payload_type = 0;
    uint8_t payload_type_rtx = 0;
    std::shared_ptr<rtc::TrackLocalWriter> write_stream;
  };

 private:
  const rtc::RtpCodecCapability codec_;
  const std::string id_;
  const std::string stream_id_;
  const std::string rid_;
  SharedMutex mu_;
  // Replaced whole on bind and unbind, so a writer takes a reference and writes without the lock.
  std::shared_ptr<const std::vector<Binding>> bindings_ GUARDED_BY(mu_);
};

}  // namespace detail

class LocalTrack;

// How a new track is made; every field is optional.
struct LocalTrackOptions {
  // Makes the track a simulcast layer: both IDs become `simulcast_id`, the RID follows the
  // layer's quality.
  std::string simulcast_id = {};
  std::optional<signal::VideoLayer> video_layer = std::nullopt;
  // Receives every RTCP packet that arrives for the track (on the track's RTCP task).
  std::function<void(const rtc::rtcp::Packet&)> on_rtcp = nullptr;
};

Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const rtc::RtpCodecCapability& codec,
                                                  LocalTrackOptions options = {});
// The same as NewLocalTrack.
Result<std::shared_ptr<LocalTrack>> NewLocalSampleTrack(const rtc::RtpCodecCapability& codec,
                                                        LocalTrackOptions options = {});

class LocalTrack final : public rtc::TrackLocal, public std::enable_shared_from_this<LocalTrack> {
 public:
  // Largest RTP packet the track makes, fixed header included, before header extensions.
  static constexpr size_t kMTU = 1200;

  ~LocalTrack() override;
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  // rtc::TrackLocal: called by the stack.
  Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext& context) override;
  Error Unbind(const rtc::TrackLocalContext& context) override;
  std::string ID() const override { return rtp_track_->ID(); }
  std::string StreamID() const override { return rtp_track_->StreamID(); }
  std::string RID() const override { return rtp_track_->RID(); }
  // Audio for "audio/..." and video for "video/..." (exact, case-sensitive prefix); else none.
  std::optional<rtc::MediaKind> Kind() const override;

  const rtc::RtpCodecCapability& Codec() const { return rtp_track_->Codec(); }
  bool IsBound() const { return bound_.load(); }
  // Waits until the track is bound to a sender (at once when it is); false at the deadline.
  bool WaitUntilBound(std::chrono::steady_clock::time_point deadline) const;
  uint32_t SSRC() const;

  void SetLogger(log::LoggerPtr logger);
  void SetTransceiver(std::shared_ptr<rtc::TrackTransceiver> transceiver);
  // Each replaces the previous callback; they run on a task of their own after each bind/unbind.
  void OnBind(std::function<void()> callback);
  void OnUnbind(std::function<void()> callback);

  // Packetizes and sends one sample. Before the first bind the sample is dropped with success.
  Error WriteSample(const MediaSample& sample,
                    const std::optional<SampleWriteOptions>& options = std::nullopt);
  // Adds the negotiated header extensions and sends one ready packet to every binding.
  Error WriteRTP(rtc::rtp::Packet packet,
                 const std::optional<SampleWriteOptions>& options = std::nullopt);

  // Feeds the track from `provider` (a task paces its samples); `on_complete` runs when that
  // task ends. A bound track starts the task now, an unbound one at the next bind.
  Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> on_complete);
  // Stops the write task and closes the provider; the track stays usable. Always succeeds.
  Error Close();

  // Set by the track's publication.
  void SetMuted(bool muted) { muted_.store(muted); }
  bool IsMuted() const { return muted_.load(); }
  void SetDisconnected(bool disconnected) { disconnected_.store(disconnected); }
  bool IsDisconnected() const { return disconnected_.load(); }

  // The simulcast layer this track carries, if any.
  std::optional<signal::VideoLayer> VideoLayer() const;

 private:
  friend Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const rtc::RtpCodecCapability&,
                                                           LocalTrackOptions);

  LocalTrack();

  // What WriteRTP needs to label a packet, read under mu_.
  struct ExtensionState {
    std::shared_ptr<rtc::TrackTransceiver> unacked_transceiver;  // null once the SSRC is acked
    uint8_t audio_level_id = 0;
    uint8_t mid_id = 0;
    uint8_t rid_id = 0;
    // The bindings when the packets were numbered: a binding added later (with a new
    // sequencer) never receives a number of the sequencer before it.
    detail::RTPTrack::Bindings bindings;
  };
  ExtensionState CurrentExtensionState() const REQUIRES_SHARED(mu_);  // needs mu_
  Error WriteRTPWithExtensions(rtc::rtp::Packet packet,
                               const std::optional<SampleWriteOptions>& options,
                               const ExtensionState& ext);

  void StartWriteLocked(std::shared_ptr<SampleProvider> provider,
                        std::function<void()> on_complete);  // needs write_startup_mu_
  static void WriteWorker(std::weak_ptr<LocalTrack> weak, std::shared_ptr<SampleProvider> provider,
                          std::function<void()> on_complete, std::shared_ptr<CancelContext> ctx,
                          std::shared_ptr<Signal> closed, log::LoggerPtr logger);
  static void RtcpWorker(std::weak_ptr<LocalTrack> weak, std::shared_ptr<rtc::RtcpReader> reader,
                         std::function<void(const rtc::rtcp::Packet&)> on_rtcp);
  log::LoggerPtr logger() const;

  log::LoggerSlot log_;
  std::unique_ptr<rtc::rtp::Packetizer> packetizer_ GUARDED_BY(mu_);
  std::shared_ptr<rtc::rtp::Sequencer> sequencer_ GUARDED_BY(mu_);
  std::shared_ptr<rtc::TrackTransceiver> transceiver_ GUARDED_BY(mu_);
  std::unique_ptr<detail::RTPTrack> rtp_track_;  // set by the constructor, never replaced
  uint32_t ssrc_ GUARDED_BY(mu_) = 0;
  bool ssrc_acked_ GUARDED_BY(mu_) = false;
  double clock_rate_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> bound_{false};  // changed under mu_, which bound_cv_ waits with
  mutable SharedMutex mu_;
  mutable SharedCondVar bound_cv_;
  Mutex write_startup_mu_;
  uint8_t audio_level_id_ = 0;
  uint8_t sdes_mid_id_ = 0;
  uint8_t sdes_rtp_stream_id_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_ts_;
  uint32_t last_rtp_timestamp_ = 0;
  std::string simulcast_id_;
  std::optional<signal::VideoLayer> video_layer_;
  std::function<void(const rtc::rtcp::Packet&)> on_rtcp_;
  std::atomic<bool> muted_{false};
  std::atomic<bool> disconnected_{false};
  std::shared_ptr<CancelContext> cancel_write_;
  std::shared_ptr<Signal> write_closed_;
  std::shared_ptr<SampleProvider> provider_;
  std::function<void()> on_bind_;
  std::function<void()> on_unbind_;
  std::function<void()> on_write_complete_;
  std::mt19937 rng_;  // starting points of timelines; not for secrets

  // Threads: write tasks apart, so Close can wait for the write task alone.
  TaskGroup write_tasks_{"local track"};
  TaskGroup tasks_{"local track"};
};

}  // namespace tavrin::roomclient
