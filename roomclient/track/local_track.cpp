/*
 * Turns media samples, pulled from a provider or passed in by a caller, into RTP packets and sends
 * them to the track's bindings. Bind picks the codec, builds the packetizer and starts the tasks;
 * the write task then loops from NextSample through WriteSample, which advances the RTP timeline
 * under mu_ and sends after releasing it. write_startup_mu_ orders starts of the write task and is
 * taken before mu_. Receiver reports come back through RtcpWorker and end the sending of mid and
 * rid.
 */
#include "roomclient/track/local_track.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "roomclient/base/prefixed_id.h"
#include "roomclient/base/task_group.h"
#include "rtc/media/negotiation.h"

namespace tavrin::roomclient {

namespace rtp = rtc::rtp;
namespace rtcp = rtc::rtcp;

// Each sentinel is a function-local static, built once on first use. A provider ends its stream
// with this one, and WriteWorker then stops without logging an error.
const Error& ErrEndOfStream() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}
const Error& ErrNoPayloader() {
  static const Error e = Error::Sentinel("the requested codec does not have a payloader");
  return e;
}
const Error& ErrInvalidDurationSample() {
  static const Error e = Error::Sentinel("invalid duration sample");
  return e;
}
const Error& ErrOutOfOrderSample() {
  static const Error e = Error::Sentinel("out-of-order sample");
  return e;
}
const Error& ErrAudioLevelOverflow() {
  static const Error e = Error::Sentinel("audio level overflow");
  return e;
}
const Error& ErrTooManyDroppedPackets() {
  static const Error e =
      Error::Sentinel("invalid sample: 65535 dropped packets cannot be accounted for");
  return e;
}
const Error& ErrNoMatchingCodec() {
  static const Error e = Error::Sentinel("no negotiated codec matches the track's codec");
  return e;
}
const Error& ErrBindingNotFound() {
  static const Error e = Error::Sentinel("the track has no binding with this identifier");
  return e;
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// RTPTrack

Result<std::pair<rtc::RtpCodecParameters, RTPTrack::Binding>> RTPTrack::Prepare(
    const rtc::TrackLocalContext& ctx) const {
  // The negotiation's own choice of a sender's codec, and the retransmission codec for it.
  auto match = rtc::SelectSenderCodec(ctx.codecs, codec_);
  if (!match.ok()) return ErrNoMatchingCodec();
  const uint8_t rtx_pt = rtc::RtxPayloadTypeFor(ctx.codecs, match->payload_type).value_or(0);
  Binding b{ctx.id, ctx.ssrc,        ctx.ssrc_rtx, ctx.ssrc_fec, match->payload_type,
            rtx_pt, ctx.write_stream};
  return std::make_pair(std::move(*match), std::move(b));
}

// Swaps in a changed copy of the list, because a writer may be walking an earlier snapshot without
// a lock.
void RTPTrack::Add(Binding binding) {
  WriterMutexLock lock(mu_);
  auto next = std::make_shared<std::vector<Binding>>(*bindings_);
  next->push_back(std::move(binding));
  bindings_ = std::move(next);
}

RTPTrack::Bindings RTPTrack::Snapshot() {
  ReaderMutexLock lock(mu_);
  return bindings_;
}

// An unknown identifier leaves the list as it was. A writer with an earlier snapshot can still
// send to the removed binding after this returns.
Error RTPTrack::Unbind(const std::string& binding_id) {
  WriterMutexLock lock(mu_);
  auto next = std::make_shared<std::vector<Binding>>(*bindings_);
  auto it = std::find_if(next->begin(), next->end(),
                         [&](const Binding& b) { return b.id == binding_id; });
  if (it == next->end()) return ErrBindingNotFound();
  next->erase(it);
  bindings_ = std::move(next);
  return Error();
}

// Stamps each binding's SSRC and payload type into the header. A failing stream does not stop the
// others; the messages are joined, so two failures read "a; b". A null or empty list counts as
// success.
Error RTPTrack::WriteRTP(rtp::Packet&& packet, const Bindings& bindings) {
  if (!bindings) return Error();
  std::string errors;
  const size_t n = bindings->size();
  for (size_t i = 0; i < n; ++i) {
    const Binding& b = (*bindings)[i];
    if (!b.write_stream) continue;
    // The last binding takes the packet's own header; the others a copy.
    rtp::Header copy;
    rtp::Header& header = i + 1 == n ? packet.header : (copy = packet.header);
    header.ssrc = b.ssrc;
    header.payload_type = b.payload_type;
    auto written = b.write_stream->WriteRTP(header, packet.payload);
    if (!written.ok()) {
      if (!errors.empty()) errors += "; ";
      errors += written.error().message();
    }
  }
  if (errors.empty()) return Error();
  return Error(std::move(errors));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

std::unique_ptr<rtp::Payloader> PayloaderForCodec(std::string_view mime) {
  using rtc::EqualsIgnoreCase;
  if (EqualsIgnoreCase(mime, rtc::kMimeH264)) return std::make_unique<rtp::H264Payloader>();
  if (EqualsIgnoreCase(mime, rtc::kMimeOpus)) return std::make_unique<rtp::OpusPayloader>();
  if (EqualsIgnoreCase(mime, rtc::kMimeVP8)) return std::make_unique<rtp::VP8Payloader>();
  if (EqualsIgnoreCase(mime, rtc::kMimeVP9)) return std::make_unique<rtp::VP9Payloader>();
  if (EqualsIgnoreCase(mime, rtc::kMimeG722)) return std::make_unique<rtp::G722Payloader>();
  if (EqualsIgnoreCase(mime, rtc::kMimePCMU) || EqualsIgnoreCase(mime, rtc::kMimePCMA)) {
    return std::make_unique<rtp::G711Payloader>();
  }
  return nullptr;
}

// An empty result, for a missing layer or another quality, makes WriteRTPWithExtensions leave out
// the mid and rid extensions.
std::string RidOf(const std::optional<signal::VideoLayer>& layer) {
  if (!layer) return "";
  switch (layer->quality()) {
    case signal::VideoQuality::LOW:
      return "q";
    case signal::VideoQuality::MEDIUM:
      return "h";
    case signal::VideoQuality::HIGH:
      return "f";
    default:
      return "";
  }
}

// Whole seconds plus the remainder, as the timeline computes with them.
double Seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The 32-bit truncation of a tick count (modulo 2^32, keeping the sign as the wrap does).
uint32_t Trunc32(double ticks) {
  if (!std::isfinite(ticks)) return 0;
  // fmod brings the value into the range of int64_t, since converting a larger double would be
  // undefined. 4294967396 becomes 100, and -1 becomes 4294967295.
  const double wrapped = std::fmod(std::trunc(ticks), 4294967296.0);
  return static_cast<uint32_t>(static_cast<int64_t>(wrapped));
}

std::chrono::system_clock::duration ToClock(double seconds) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

LocalTrack::LocalTrack() : rng_(std::random_device{}()) {}

LocalTrack::~LocalTrack() {
  std::shared_ptr<CancelContext> cancel;
  {
    WriterMutexLock lock(mu_);
    cancel = cancel_write_;
  }
  // Firing before the joins ends a write task's pacing wait. The RTCP task leaves once its Read
  // returns, because its weak pointer no longer locks.
  if (cancel) cancel->Fire();
  write_tasks_.JoinAll();
  tasks_.JoinAll();
}

Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const rtc::RtpCodecCapability& codec,
                                                  LocalTrackOptions options) {
  std::shared_ptr<LocalTrack> t(new LocalTrack());
  t->simulcast_id_ = std::move(options.simulcast_id);
  t->video_layer_ = std::move(options.video_layer);
  t->on_rtcp_ = std::move(options.on_rtcp);
  std::string rid = RidOf(t->video_layer_);
  auto track_id = NewPrefixedID("TR_");
  if (!track_id.ok()) return track_id.error();
  auto stream_id = NewPrefixedID("ST_");
  if (!stream_id.ok()) return stream_id.error();
  std::string id = std::move(*track_id);
  std::string sid = std::move(*stream_id);
  // Layers created with the same simulcast_id get equal track and stream identifiers, and only the
  // rid tells them apart.
  if (!t->simulcast_id_.empty()) {
    id = t->simulcast_id_;
    sid = t->simulcast_id_;
  }
  t->rtp_track_ =
      std::make_unique<detail::RTPTrack>(codec, std::move(id), std::move(sid), std::move(rid));
  return t;
}

Result<std::shared_ptr<LocalTrack>> NewLocalSampleTrack(const rtc::RtpCodecCapability& codec,
                                                        LocalTrackOptions options) {
  return NewLocalTrack(codec, std::move(options));
}

// ---------------------------------------------------------------------------------------------
// Accessors and setters

std::optional<rtc::MediaKind> LocalTrack::Kind() const {
  const std::string& mime = rtp_track_->Codec().mime_type;
  if (mime.starts_with("audio/")) return rtc::MediaKind::kAudio;
  if (mime.starts_with("video/")) return rtc::MediaKind::kVideo;
  return std::nullopt;
}

uint32_t LocalTrack::SSRC() const {
  ReaderMutexLock lock(mu_);
  return ssrc_;
}

std::optional<signal::VideoLayer> LocalTrack::VideoLayer() const {
  ReaderMutexLock lock(mu_);
  return video_layer_;
}

void LocalTrack::SetLogger(log::LoggerPtr logger) {
  log_.Set(std::move(logger));
}

log::LoggerPtr LocalTrack::logger() const {
  return log_.Get();
}

void LocalTrack::SetTransceiver(std::shared_ptr<rtc::TrackTransceiver> transceiver) {
  WriterMutexLock lock(mu_);
  transceiver_ = std::move(transceiver);
}

void LocalTrack::OnBind(std::function<void()> callback) {
  WriterMutexLock lock(mu_);
  on_bind_ = std::move(callback);
}

void LocalTrack::OnUnbind(std::function<void()> callback) {
  WriterMutexLock lock(mu_);
  on_unbind_ = std::move(callback);
}

// ---------------------------------------------------------------------------------------------
// Bind and Unbind

Result<rtc::RtpCodecParameters> LocalTrack::Bind(const rtc::TrackLocalContext& context) {
  auto prepared = rtp_track_->Prepare(context);
  if (!prepared.ok()) return prepared.error();
  const rtc::RtpCodecParameters* matched = &prepared->first;
  auto payloader = PayloaderForCodec(matched->capability.mime_type);
  if (!payloader) {
    // The binding stays: the stack unbinds it when it gives up on the sender.
    rtp_track_->Add(std::move(prepared->second));
    return ErrNoPayloader();
  }

  std::shared_ptr<SampleProvider> provider;
  std::function<void()> on_bind;
  std::function<void()> on_complete;
  std::function<void(const rtcp::Packet&)> on_rtcp;
  // Held until the write task is started, so a concurrent StartWrite sees the track either
  // unbound (and leaves the start to us) or bound with our task already running.
  MutexLock startup(write_startup_mu_);
  {
    WriterMutexLock lock(mu_);
    ssrc_acked_ = false;
    ssrc_ = context.ssrc;
    for (const auto& ext : context.header_extensions) {
      const auto id = static_cast<uint8_t>(ext.id);
      if (ext.uri == rtc::kAudioLevelUri) audio_level_id_ = id;
      if (ext.uri == rtc::kSdesMidUri) sdes_mid_id_ = id;
      if (ext.uri == rtc::kSdesRtpStreamIdUri) sdes_rtp_stream_id_ = id;
    }
    // The track shares the sequencer with the packetizer so that WriteSample can use up numbers
    // for lost packets. Numbering restarts on each bind, while last_rtp_timestamp_ carries on.
    sequencer_ = std::make_shared<rtp::Sequencer>(
        static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 32766)(rng_)));
    packetizer_ = std::make_unique<rtp::Packetizer>(kMTU, 0, 0, std::move(payloader), sequencer_,
                                                    matched->capability.clock_rate,
                                                    static_cast<uint32_t>(rng_()));
    clock_rate_ = matched->capability.clock_rate;
    // Visible to writers together with its sequencer: no packet numbered before reaches it.
    rtp_track_->Add(std::move(prepared->second));
    provider = provider_;
    on_bind = on_bind_;
    on_complete = on_write_complete_;
    on_rtcp = on_rtcp_;
    // Set under mu_, the lock WaitUntilBound checks it under; otherwise the notification could
    // fall between its check and its wait.
    bound_.store(true);
  }
  bound_cv_.NotifyAll();

  Error provider_err;
  // Runs without mu_, so the provider may use the track's accessors, but it must not call
  // StartWrite from OnBind: write_startup_mu_ is still held.
  if (provider) {
    provider_err = provider->OnBind();
    StartWriteLocked(provider, on_complete);
  }
  startup.Unlock();
  if (context.rtcp_reader) {
    tasks_.Run([weak = weak_from_this(), reader = context.rtcp_reader, on_rtcp] {
      RtcpWorker(weak, reader, on_rtcp);
    });
  }
  if (on_bind) tasks_.Run(std::move(on_bind));
  if (provider_err) return provider_err;
  return *matched;
}

bool LocalTrack::WaitUntilBound(std::chrono::steady_clock::time_point deadline) const {
  WriterMutexLock lock(mu_);
  return bound_cv_.WaitUntil(lock, deadline, [this] { return bound_.load(); });
}

// Does not wait for the write task to end: the next StartWriteLocked, Close or the destructor
// does. A missing binding is reported in preference to a provider error.
Error LocalTrack::Unbind(const rtc::TrackLocalContext& context) {
  std::shared_ptr<SampleProvider> provider;
  std::function<void()> on_unbind;
  std::shared_ptr<CancelContext> cancel;
  {
    WriterMutexLock lock(mu_);
    provider = provider_;
    on_unbind = on_unbind_;
    cancel = cancel_write_;
    bound_.store(false);
  }
  Error provider_err;
  if (provider) provider_err = provider->OnUnbind();
  if (cancel) cancel->Fire();
  if (on_unbind) tasks_.Run(std::move(on_unbind));
  if (Error err = rtp_track_->Unbind(context.id); err) return err;
  return provider_err;
}

// ---------------------------------------------------------------------------------------------
// Writing

Error LocalTrack::WriteSample(const MediaSample& sample,
                              const std::optional<SampleWriteOptions>& options) {
  // Counts this sample plus the lost ones before it. For 65535 the 16-bit sum wraps to 0, which is
  // refused below because k is a divisor.
  const uint16_t k = static_cast<uint16_t>(sample.prev_dropped_packets + 1);
  const double secs = Seconds(sample.duration);
  rtp::PacketBatch packets;
  ExtensionState ext;
  {
    WriterMutexLock lock(mu_);
    // Before the first bind a sample is dropped and counts as success. Each refusal below comes
    // before the sequencer, packetizer or last_ values change, so a refused sample leaves the
    // timeline as it was.
    if (!packetizer_) return Error();
    if (k == 0) return ErrTooManyDroppedPackets();
    // A negative duration is never accepted: it would move the timeline backwards.
    if (secs < 0) return ErrInvalidDurationSample();

    // d is the span in ticks of the lost samples and this one, per the share of one. At 48000 Hz,
    // 20 ms and 2 lost, k is 3, d is 2880 and per is 960.
    const uint32_t d = Trunc32(clock_rate_ * (static_cast<double>(k) * secs));
    const uint32_t per = d / k;
    const auto covered = ToClock(static_cast<double>(k) * secs);

    uint32_t last = last_rtp_timestamp_;
    std::optional<uint32_t> target;
    // 0 means no timeline yet. A given packet timestamp is adopted by placing last one span before
    // it; otherwise the start is random, from 2^31 up to 2^31 + 2^30 - 1.
    if (last == 0) {
      if (sample.packet_timestamp != 0) {
        last = sample.packet_timestamp - d;
        target = sample.packet_timestamp;
      } else {
        const uint32_t r = std::uniform_int_distribution<uint32_t>(0, (1u << 30) - 1)(rng_);
        last = r + (1u << 31);
        target = last + d;
      }
    } else if (sample.packet_timestamp != 0) {
      // The unsigned difference treats a distance above half the range as a step back. With last
      // at 4294967000, timestamp 200 gives 496 and passes across the wrap; with last at 10000,
      // timestamp 9000 gives 4294966296 and is refused.
      if (static_cast<uint32_t>(sample.packet_timestamp - last) > (1u << 31)) {
        return ErrOutOfOrderSample();
      }
      target = sample.packet_timestamp;
    } else if (sample.timestamp) {
      // last_ts_ is empty when the previous sample had no timestamp. One covered span is then
      // assumed, so the target lands about d ticks after last.
      std::optional<std::chrono::system_clock::time_point> since = last_ts_;
      if (since && *sample.timestamp < *since) return ErrOutOfOrderSample();
      if (!since) since = *sample.timestamp - covered;
      const double elapsed = std::chrono::duration<double>(*sample.timestamp - *since).count();
      target = last + Trunc32(elapsed * clock_rate_);
    }
    if (!target || *target == 0) target = last + d;

    // The timeline moves by at least d. With last at 10000 and d at 960, a target of 11440 gives
    // extra 480 and shadow 11440; a target of 10480 gives shadow 10960 and no extra.
    const uint32_t gap = *target - last;
    uint32_t shadow = 0;
    uint32_t extra = 0;
    if (gap < d) {
      shadow = last + d;
    } else {
      shadow = *target;
      extra = gap - d;
    }

    // Lost packets still use up sequence numbers and ticks, so the receiver sees a loss instead of
    // an unbroken stream.
    for (uint16_t i = 0; i < sample.prev_dropped_packets; ++i) sequencer_->NextSequenceNumber();
    if (sample.prev_dropped_packets > 0) {
      packetizer_->SkipSamples(static_cast<uint32_t>(sample.prev_dropped_packets) * per);
    }
    if (extra > 0) packetizer_->SkipSamples(extra);
    packets = packetizer_->Packetize(sample.data, per);

    last_ts_ = sample.timestamp;
    last_rtp_timestamp_ = shadow;
    // Captured under the same lock as the packetizing, so a binding added later with a new
    // sequencer does not get packets numbered by the old one.
    if (!packets.empty()) ext = CurrentExtensionState();
  }
  // Checked after the timeline has advanced, so samples written while disconnected appear as a gap
  // once sending resumes.
  if (disconnected_.load()) return Error();

  Error first;
  for (auto& p : packets) {
    Error err = WriteRTPWithExtensions(std::move(p), options, ext);
    if (err && !first) first = std::move(err);
  }
  return first;
}

// The caller holds mu_, shared or exclusive; the copy lets packets go out after its release. The
// transceiver is included only until the SSRC is acknowledged, which is how mid and rid get
// switched off.
LocalTrack::ExtensionState LocalTrack::CurrentExtensionState() const {
  return ExtensionState{transceiver_.get() != nullptr && !ssrc_acked_ ? transceiver_ : nullptr,
                        audio_level_id_, sdes_mid_id_, sdes_rtp_stream_id_, rtp_track_->Snapshot()};
}

Error LocalTrack::WriteRTP(rtp::Packet packet, const std::optional<SampleWriteOptions>& options) {
  ExtensionState ext;
  {
    ReaderMutexLock lock(mu_);
    ext = CurrentExtensionState();
  }
  return WriteRTPWithExtensions(std::move(packet), options, ext);
}

Error LocalTrack::WriteRTPWithExtensions(rtp::Packet packet,
                                         const std::optional<SampleWriteOptions>& options,
                                         const ExtensionState& ext) {
  const uint8_t audio_level_id = ext.audio_level_id;
  const uint8_t mid_id = ext.mid_id;
  const uint8_t rid_id = ext.rid_id;
  const auto& transceiver = ext.unacked_transceiver;
  // An extension identifier of 0 means not negotiated. The level has 7 bits, so 127 is the highest
  // accepted.
  if (audio_level_id != 0 && options && options->audio_level) {
    const uint8_t level = *options->audio_level;
    if (level > 127) return ErrAudioLevelOverflow();
    const uint8_t byte = level;  // voice-activity bit clear
    if (Error err = packet.header.SetExtension(audio_level_id, {&byte, 1}); err) return err;
  }
  const std::string& rid = rtp_track_->RID();
  // Until the receiver knows the SSRC, mid and rid let it assign the packet to a media section and
  // simulcast layer. While the mid is still empty, neither is sent.
  if (!rid.empty() && transceiver) {
    const std::string mid = transceiver->Mid();
    if (!mid.empty()) {
      if (mid_id != 0) {
        Error err = packet.header.SetExtension(
            mid_id, {reinterpret_cast<const uint8_t*>(mid.data()), mid.size()});
        if (err) return err;
      }
      if (rid_id != 0) {
        Error err = packet.header.SetExtension(
            rid_id, {reinterpret_cast<const uint8_t*>(rid.data()), rid.size()});
        if (err) return err;
      }
    }
  }
  return rtp_track_->WriteRTP(std::move(packet), ext.bindings);
}

// ---------------------------------------------------------------------------------------------
// Tasks

void LocalTrack::RtcpWorker(std::weak_ptr<LocalTrack> weak, std::shared_ptr<rtc::RtcpReader> reader,
                            std::function<void(const rtcp::Packet&)> on_rtcp) {
  std::vector<uint8_t> buf(1500);
  std::vector<rtcp::Packet> packets;
  for (;;) {
    auto n = reader->Read(buf);
    if (!n.ok()) return;
    // Taken after Read, so the task does not keep the track alive while it blocks.
    auto track = weak.lock();
    if (!track) return;
    if (Error err = rtcp::UnmarshalInto(std::span<const uint8_t>(buf.data(), *n), packets); err) {
      track->logger()->Warn("could not unmarshal rtcp", err);
      return;
    }
    for (const auto& p : packets) {
      // A report block with our SSRC shows that the receiver knows the stream. mu_ is released
      // before on_rtcp runs, so the callback may use the track.
      if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        WriterMutexLock lock(track->mu_);
        if (!track->ssrc_acked_) {
          for (const auto& r : rr->reports) {
            if (r.ssrc == track->ssrc_) {
              track->ssrc_acked_ = true;
              break;
            }
          }
        }
      }
      if (on_rtcp) on_rtcp(p);
    }
  }
}

// Needs write_startup_mu_ held and mu_ free. The wait for the previous task keeps two tasks from
// feeding the packetizer at once; a provider that ignores the cancel in NextSample blocks the
// caller here.
void LocalTrack::StartWriteLocked(std::shared_ptr<SampleProvider> provider,
                                  std::function<void()> on_complete) {
  std::shared_ptr<CancelContext> old_cancel;
  std::shared_ptr<Signal> old_closed;
  {
    ReaderMutexLock lock(mu_);
    old_cancel = cancel_write_;
    old_closed = write_closed_;
  }
  if (old_cancel) {
    old_cancel->Fire();
    if (old_closed) old_closed->Wait();
  }
  auto cancel = std::make_shared<CancelContext>();
  auto closed = std::make_shared<Signal>();
  const log::LoggerPtr logger = log_.Get();
  {
    WriterMutexLock lock(mu_);
    cancel_write_ = cancel;
    write_closed_ = closed;
  }
  write_tasks_.Run([weak = weak_from_this(), provider = std::move(provider),
                    on_complete = std::move(on_complete), cancel, closed,
                    logger] { WriteWorker(weak, provider, on_complete, cancel, closed, logger); });
}

void LocalTrack::WriteWorker(std::weak_ptr<LocalTrack> weak,
                             std::shared_ptr<SampleProvider> provider,
                             std::function<void()> on_complete, std::shared_ptr<CancelContext> ctx,
                             std::shared_ptr<Signal> closed, log::LoggerPtr logger) {
  auto* audio = dynamic_cast<AudioSampleProvider*>(provider.get());
  // Due times add up from one start, so delays do not accumulate. With 20 ms samples, if the
  // second is finished at 50 ms, its due time of 40 ms has passed and the third follows at once,
  // then waits until 60 ms.
  auto next = std::chrono::steady_clock::now();
  while (!ctx->Fired()) {
    auto sample = provider->NextSample(*ctx);
    if (!sample.ok()) {
      if (!sample.error().Is(ErrEndOfStream())) {
        logger->Error(sample.error(), "could not get sample from provider");
      }
      break;
    }
    {
      // Held only for the write, not during the pacing wait. While muted, samples are still
      // fetched and paced, so the provider keeps moving in real time.
      auto track = weak.lock();
      if (!track) break;
      if (!track->muted_.load()) {
        std::optional<SampleWriteOptions> opts;
        if (audio != nullptr) opts = SampleWriteOptions{audio->CurrentAudioLevel()};
        if (Error err = track->WriteSample(*sample, opts); err) {
          logger->Error(err, "could not write sample");
          break;
        }
      }
    }
    next += sample->duration;
    if (next <= std::chrono::steady_clock::now()) continue;
    if (ctx->WaitUntil(next)) break;
  }
  // Fired before on_complete, because a callback that calls StartWrite reaches StartWriteLocked,
  // which waits for this signal and would otherwise wait for its own thread.
  closed->Fire();
  if (on_complete) on_complete();
}

// On an unbound track the provider is only stored, and Bind starts the task. Passing the current
// provider again changes nothing, not even on_complete; passing null stops the running task
// without waiting for it.
Error LocalTrack::StartWrite(std::shared_ptr<SampleProvider> provider,
                             std::function<void()> on_complete) {
  MutexLock startup(write_startup_mu_);
  std::shared_ptr<SampleProvider> old;
  {
    ReaderMutexLock lock(mu_);
    if (provider == provider_) return Error();
    old = provider_;
  }
  const bool bound = bound_.load();
  if (bound) {
    if (old) {
      if (Error err = old->OnUnbind(); err) return err;
    }
    if (provider) {
      if (Error err = provider->OnBind(); err) return err;
    }
  }
  {
    WriterMutexLock lock(mu_);
    provider_ = provider;
    on_write_complete_ = on_complete;
  }
  if (bound) {
    if (provider) {
      StartWriteLocked(std::move(provider), std::move(on_complete));
    } else {
      std::shared_ptr<CancelContext> cancel;
      {
        ReaderMutexLock lock(mu_);
        cancel = cancel_write_;
      }
      if (cancel) cancel->Fire();
    }
  }
  return Error();
}

// mu_ is released before the join, because a task in WriteSample needs it to finish. RTCP and
// callback tasks are left for the destructor to join.
Error LocalTrack::Close() {
  std::shared_ptr<CancelContext> cancel;
  std::shared_ptr<SampleProvider> provider;
  {
    ReaderMutexLock lock(mu_);
    cancel = cancel_write_;
    provider = provider_;
  }
  if (cancel) cancel->Fire();
  if (provider) provider->Close();
  // The provider is closed, so a task blocked in NextSample returns; wait for it.
  write_tasks_.JoinAll();
  return Error();
}

}  // namespace tavrin::roomclient
