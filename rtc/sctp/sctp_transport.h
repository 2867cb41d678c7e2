// SCTP over DTLS (RFC 8261) and the data channels that run on it (RFC 8831, RFC 8832).
//
// One SctpTransport is one association over a PacketTransport (the DTLS transport). Data channels
// are made locally with CreateDataChannel() (announced in-band with DATA_CHANNEL_OPEN unless
// negotiated out of band) or opened by the peer, which raises the data-channel callback. Stream
// ids follow the DTLS role: the DTLS client uses even ids, the server odd ones.
//
// Threads: every callback of the transport and of its channels runs on the transport's own
// worker thread, one at a time, without any of the transport's locks held, so callbacks may call
// back into the transport and its channels. Close() stops and joins everything; call it before
// letting go of the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/base/callback_slot.h"
#include "rtc/base/dtls_role.h"
#include "rtc/base/log.h"
#include "rtc/base/packet_transport.h"
#include "rtc/sctp/usrsctp_context.h"

namespace tavrin::rtc {

class SctpTransport;

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
const char* DataChannelStateName(DataChannelState state);

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two limits; neither means fully reliable.
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::string protocol;
  // Negotiated out of band: no DATA_CHANNEL_OPEN, and `id` is required.
  bool negotiated = false;
  std::optional<uint16_t> id;
  uint16_t priority = 256;
  // Sent as soon as the channel opens, ahead of anything given to Send: what an earlier channel
  // could not deliver (see DataChannel::Undelivered).
  std::vector<std::pair<std::vector<uint8_t>, bool>> queued_before_open;  // data, is_string
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageCallback = std::function<void(std::span<const uint8_t> data, bool is_string)>;

  const std::string& label() const { return label_; }
  uint16_t id() const { return id_; }
  const DataChannelInit& init() const { return init_; }
  DataChannelState ready_state() const { return state_.load(); }

  // Bytes given to Send that the association has not accepted yet.
  size_t buffered_amount() const { return buffered_.load(); }
  size_t buffered_amount_low_threshold() const { return low_threshold_.load(); }
  // The buffered-amount-low callback fires when the buffered amount falls from above the
  // threshold to at or below it.
  void SetBufferedAmountLowThreshold(size_t bytes) { low_threshold_.store(bytes); }

  // Queues one message; fails at once when the channel is not open or the message is larger
  // than the peer accepts. An empty message is allowed.
  Error Send(std::span<const uint8_t> data);  // binary
  Error SendText(std::string_view text);      // string

  // Like Send, but while the association already holds its send high-water mark of queued
  // bytes, waits (holding no lock) until it holds less, the channel stops being open or the
  // transport closes (then ErrNotOpen()). A producer that is faster than the network is held
  // back instead of losing messages, and what waits in memory stays bounded. On the transport's
  // own worker thread, where waiting would stop the very draining it waits for, a full queue
  // fails at once with ErrBufferFull().
  Error SendWhenRoom(std::span<const uint8_t> data, bool is_string = false);

  // Waits until every message queued on this channel has been handed to the association and
  // the peer has acknowledged everything the association sent (the sender is dry), or until
  // `deadline`. Fails with ErrNotOpen() when the channel closes first and with
  // ErrNotAcknowledged() at the deadline.
  Error WaitUntilAcknowledged(std::chrono::steady_clock::time_point deadline);

  // What of this channel's traffic did not reach the peer when its association ended. Messages
  // that never left this endpoint can be sent again elsewhere without any risk of a duplicate;
  // of the others, which were on the wire unacknowledged, only the number is kept: they may or
  // may not have arrived.
  struct Undelivered {
    struct Message {
      std::vector<uint8_t> data;
      bool is_string = false;
    };
    std::vector<Message> unsent;  // in the order they were sent
    size_t unacknowledged = 0;
  };
  // Hands over (once) what was collected when the association ended; empty before that.
  Undelivered TakeUndelivered();

  // Starts the closing procedure (stream reset); the close callback follows. Idempotent.
  void Close();

  void SetOnOpen(std::function<void()> cb) { on_open_.Set(std::move(cb)); }
  void SetOnMessage(MessageCallback cb) { on_message_.Set(std::move(cb)); }
  void SetOnClose(std::function<void()> cb) { on_close_.Set(std::move(cb)); }
  void SetOnBufferedAmountLow(std::function<void()> cb) { on_buffered_low_.Set(std::move(cb)); }

  // The error of Send on a channel that is not open.
  static const Error& ErrNotOpen();
  // The error of Send for a message larger than the peer's maximum message size.
  static const Error& ErrMessageTooLarge();
  // The error of Send when too much data waits to be sent already.
  static const Error& ErrBufferFull();
  // The error of WaitUntilAcknowledged when its deadline passes.
  static const Error& ErrNotAcknowledged();

 private:
  friend class SctpTransport;
  DataChannel(std::weak_ptr<SctpTransport> transport, uint16_t id, std::string label,
              DataChannelInit init, DataChannelState state)
      : transport_(std::move(transport)),
        id_(id),
        label_(std::move(label)),
        init_(std::move(init)),
        state_(state) {}
  Error SendMessage(std::span<const uint8_t> data, bool is_string);
  // After the close callback nothing more is reported; dropping the handlers also breaks
  // reference cycles through handlers that hold their channel.
  void ReleaseCallbacks();

  const std::weak_ptr<SctpTransport> transport_;
  const uint16_t id_;
  const std::string label_;
  const DataChannelInit init_;
  std::atomic<DataChannelState> state_;
  std::atomic<size_t> buffered_{0};
  std::atomic<size_t> low_threshold_{0};

  // Guarded by the transport's lock.
  bool acked_ = false;
  bool incoming_reset_ = false;
  bool outgoing_reset_ = false;
  bool reset_queued_ = false;

  Mutex undelivered_mu_;  // a leaf
  Undelivered undelivered_ GUARDED_BY(undelivered_mu_);

  CallbackSlot<> on_open_;
  CallbackSlot<std::span<const uint8_t>, bool> on_message_;
  CallbackSlot<> on_close_;
  CallbackSlot<> on_buffered_low_;
};

enum class SctpState { kNew, kConnecting, kConnected, kClosed, kFailed };
const char* SctpStateName(SctpState state);

struct SctpConfig {
  // Decides the parity of the stream ids of locally made channels.
  DtlsRole dtls_role = DtlsRole::kClient;
  uint16_t local_port = 5000;
  uint16_t remote_port = 5000;
  // The peer's a=max-message-size; 0 means no limit. Without the attribute the peer accepts
  // 65,536 bytes (RFC 8841 6).
  size_t remote_max_message_size = 65536;
  // What this endpoint advertises and accepts; longer incoming messages are dropped.
  size_t local_max_message_size = 262144;
  // Limit of the bytes queued for sending over all channels: Send refuses beyond it.
  size_t max_buffered_amount = 16 * 1024 * 1024;
  // SendWhenRoom waits while this many bytes are queued (one message may go beyond it).
  size_t send_high_water = 1024 * 1024;
  LoggerFactoryPtr logger_factory;
};

class SctpTransport : public SctpEndpoint, public std::enable_shared_from_this<SctpTransport> {
 public:
  using DataChannelCallback = std::function<void(std::shared_ptr<DataChannel>)>;
  using StateCallback = std::function<void(SctpState)>;

  // Makes the association's socket; installs itself as the receiver of `lower`.
  static Result<std::shared_ptr<SctpTransport>> Create(std::shared_ptr<PacketTransport> lower,
                                                       SctpConfig config);
  ~SctpTransport() override;

  // Starts the association (both ends connect, RFC 8261 5); call once the DTLS transport is
  // connected.
  Error Start();
  // Aborts the association, closes every channel and joins the worker. Idempotent; may be called
  // from the transport's own callbacks.
  void Close();

  SctpState state() const;
  void SetStateCallback(StateCallback cb) { state_cb_.Set(std::move(cb)); }
  void SetOnDataChannel(DataChannelCallback cb) { data_channel_cb_.Set(std::move(cb)); }

  // Makes a channel. In-band channels get the next free id of this endpoint's parity; they open
  // when the association is up and the DATA_CHANNEL_OPEN is queued. Negotiated channels open
  // when the association is up.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                         DataChannelInit init = {});

  size_t remote_max_message_size() const;
  void SetRemoteMaxMessageSize(size_t bytes);

  // SctpEndpoint
  void OnSctpOutput(std::span<const uint8_t> packet) override;
  void OnSctpUpcall() override;

 private:
  friend class DataChannel;
  struct Outgoing {
    enum class Kind { kMessage, kReset } kind = Kind::kMessage;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool unordered = false;
    uint16_t pr_policy = 0;
    uint32_t pr_value = 0;
    std::vector<uint8_t> data;
    size_t offset = 0;
    std::shared_ptr<DataChannel> channel;  // for the buffered amount; null for control messages
    size_t counted = 0;                    // bytes of this message still in the buffered amount
    uint32_t context = 0;                  // tags the message in the library's failure reports
  };
  // A channel message handed to the library since the association was last dry.
  struct InFlight {
    std::weak_ptr<DataChannel> channel;
    size_t size = 0;  // bytes on the wire (the one zero byte of an empty message included)
    bool empty = false;
    bool is_string = false;
  };
  // What the library reported back about one message when the association ended.
  struct FailedReport {
    bool any_sent = false;
    std::vector<uint8_t> unsent_data;
  };
  struct Partial {
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    bool discard = false;
  };
  using Task = std::function<void()>;

  SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config,
                std::shared_ptr<UsrsctpContext> context);
  Error Init();
  void Post(Task task);
  void Wake();
  void WorkerLoop();
  bool RunWorkerOnce();

  // Worker-thread operations.
  void Connect();
  void OnLowerPacket(std::span<const uint8_t> packet);
  void Shutdown();
  void ReadAll();
  void Flush();
  void TryResets();
  void HandleMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data);
  void HandleDcep(uint16_t stream, std::span<const uint8_t> data);
  void HandleNotification(std::span<const uint8_t> data);
  void HandleStreamReset(uint16_t flags, const std::vector<uint16_t>& streams);
  void SetStateAndReport(SctpState state);
  void OpenPendingChannels();
  // Marks the channel closed, drops it from the table and fires its close callback.
  void FinishClose(const std::shared_ptr<DataChannel>& channel);
  void CloseAllChannels();
  // Ends a live association with an ABORT and sorts what the library reports as not delivered
  // into the channels' Undelivered records, together with what never left our own queue.
  void CollectUndelivered();
  void ReadSendFailed(std::span<const uint8_t> notification);
  // Moves what was not delivered (reported back, or still in our queue) into the channels'
  // records and forgets the in-flight bookkeeping.
  void SortUndeliveredLocked() REQUIRES(mu_);
  // The worker met an exception: logs it, fails and shuts down the association, ends the worker.
  void FailFromException(const char* what);
  // Wakes SendWhenRoom and WaitUntilAcknowledged to look again.
  void NotifySendWaiters();
  bool OnWorkerThread() const { return worker_id_.load() == std::this_thread::get_id(); }

  // Called by DataChannel.
  Error Enqueue(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> data,
                bool is_string, bool wait_for_room);
  Error WaitAcknowledged(const std::shared_ptr<DataChannel>& channel,
                         std::chrono::steady_clock::time_point deadline);
  void CloseChannel(const std::shared_ptr<DataChannel>& channel);

  // Under mu_.
  Result<uint16_t> AllocateIdLocked() const REQUIRES(mu_);
  void EnqueueLocked(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> data,
                     bool is_string) REQUIRES(mu_);
  // The DATA_CHANNEL_OPEN of an in-band channel, then the messages it was given to send first.
  void QueueOpeningLocked(const std::shared_ptr<DataChannel>& channel) REQUIRES(mu_);
  void QueueOpenLocked(const std::shared_ptr<DataChannel>& channel) REQUIRES(mu_);
  void QueueResetLocked(uint16_t stream) REQUIRES(mu_);

  const SctpConfig config_;
  const std::shared_ptr<PacketTransport> lower_;
  const std::shared_ptr<UsrsctpContext> context_;
  ScopedLoggerPtr log_;
  void* token_ = nullptr;
  struct socket* sock_ = nullptr;  // used on the worker thread only after Init

  // Worker queue.
  Mutex qmu_;
  CondVar qcv_;
  std::deque<Task> tasks_ GUARDED_BY(qmu_);
  // Packets from the lower transport, fed to usrsctp on the worker: every call into usrsctp for
  // this socket happens on the one thread, so that input (an ABORT, say) never races with a send
  // or a close of the same association inside the library.
  std::vector<std::vector<uint8_t>> inbound_ GUARDED_BY(qmu_);
  bool readable_ GUARDED_BY(qmu_) = false;
  bool stop_ GUARDED_BY(qmu_) = false;
  Mutex join_mu_;  // serialises joining the worker
  std::thread worker_;
  std::atomic<std::thread::id> worker_id_{};

  // State, channels and the send queue.
  mutable Mutex mu_;
  SctpState state_ GUARDED_BY(mu_) = SctpState::kNew;
  bool started_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool shutdown_done_ GUARDED_BY(mu_) = false;
  size_t remote_max_message_size_ GUARDED_BY(mu_);
  uint16_t max_outbound_streams_ GUARDED_BY(mu_) = 1024;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_ GUARDED_BY(mu_);
  std::deque<Outgoing> send_queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  // Whether the peer acknowledged everything the library was given (its "sender dry" event);
  // cleared by every send the library takes.
  bool dry_ GUARDED_BY(mu_) = true;
  uint32_t next_context_ GUARDED_BY(mu_) = 1;
  std::map<uint32_t, InFlight> in_flight_
      GUARDED_BY(mu_);  // by context; emptied whenever the sender is dry
  std::map<uint32_t, FailedReport> failed_ GUARDED_BY(mu_);  // the library's reports, by context
  CondVar send_cv_;  // with mu_: room in the queue, dryness, closing
  std::set<uint16_t> pending_resets_ GUARDED_BY(mu_);
  std::set<uint16_t> resets_in_flight_ GUARDED_BY(mu_);
  // Packets that arrive before this end has connected are held back: an INIT that reached a
  // socket that is not yet connecting would be refused.
  std::atomic<bool> input_open_{false};
  std::vector<std::vector<uint8_t>> held_input_ GUARDED_BY(mu_);

  // Worker-only.
  std::map<uint16_t, Partial> partial_;
  std::vector<uint8_t> notification_;
  std::vector<uint8_t> recv_buf_;

  CallbackSlot<SctpState> state_cb_;
  CallbackSlot<std::shared_ptr<DataChannel>> data_channel_cb_;
};

}  // namespace tavrin::rtc
