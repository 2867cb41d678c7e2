// The application's data channel. It exists from CreateDataChannel on, before the SCTP
// association that will carry it; once the association is up the peer connection binds it to a
// channel of the association, and from then on every call goes to that channel.
//
// Threads: the callbacks run on the SCTP transport's worker thread (open, message, close,
// buffered-amount-low), or on the peer connection's event thread for a channel that closes
// before it was bound. None runs under a lock of the stack.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/base/callback_slot.h"
#include "rtc/sctp/sctp_transport.h"

namespace tavrin::rtc {

// The options of CreateDataChannel (W3C RTCDataChannelInit).
struct DataChannelOptions {
  bool ordered = true;
  // At most one of the two; neither means fully reliable.
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::string protocol;
  // Negotiated by the application: no in-band announcement, `id` required.
  bool negotiated = false;
  std::optional<uint16_t> id;
};

class RtcDataChannel : public std::enable_shared_from_this<RtcDataChannel> {
 public:
  using MessageCallback = std::function<void(std::span<const uint8_t> data, bool is_string)>;

  const std::string& label() const { return label_; }
  const DataChannelOptions& options() const { return options_; }
  bool ordered() const { return options_.ordered; }
  std::optional<uint16_t> max_retransmits() const { return options_.max_retransmits; }
  std::optional<uint16_t> max_packet_life_time() const { return options_.max_packet_life_time; }
  const std::string& protocol() const { return options_.protocol; }
  bool negotiated() const { return options_.negotiated; }
  // The SCTP stream ID; none until the association assigned one to an in-band channel.
  std::optional<uint16_t> id() const;
  DataChannelState ready_state() const;
  size_t buffered_amount() const;
  void SetBufferedAmountLowThreshold(size_t bytes);

  // One message each. Fails with DataChannel::ErrNotOpen() unless the channel is open, and with
  // DataChannel::ErrMessageTooLarge() beyond the peer's maximum message size.
  Error Send(std::span<const uint8_t> data);
  Error SendText(std::string_view text);
  // Waits for room in the association's send queue instead of failing when it is full; fails
  // with DataChannel::ErrNotOpen() when the channel is not open or closes meanwhile (see
  // DataChannel::SendWhenRoom).
  Error SendWhenRoom(std::span<const uint8_t> data);
  // Waits until everything sent on the channel is acknowledged by the peer, or `deadline`
  // (see DataChannel::WaitUntilAcknowledged). A channel that is not bound yet has nothing sent.
  Error WaitUntilAcknowledged(std::chrono::steady_clock::time_point deadline);
  // What the channel could not deliver when its association ended (once; see
  // DataChannel::Undelivered).
  DataChannel::Undelivered TakeUndelivered();
  // Messages to send as soon as the channel opens, ahead of anything given to Send; typically
  // what an earlier channel could not deliver. Once the channel is carried by an association
  // they are sent at once instead.
  Error QueueBeforeOpen(std::vector<DataChannel::Undelivered::Message> messages);
  // Starts closing; idempotent.
  void Close();

  void SetOnOpen(std::function<void()> cb) { on_open_.Set(std::move(cb)); }
  void SetOnMessage(MessageCallback cb) { on_message_.Set(std::move(cb)); }
  void SetOnClose(std::function<void()> cb) { on_close_.Set(std::move(cb)); }
  void SetOnBufferedAmountLow(std::function<void()> cb) { on_low_.Set(std::move(cb)); }

 private:
  friend class PeerConnection;
  RtcDataChannel(std::string label, DataChannelOptions options)
      : label_(std::move(label)), options_(std::move(options)) {}

  // The association's channel carries this one from now on.
  void Bind(const std::shared_ptr<DataChannel>& channel);
  // Closed without ever having been carried (the connection closed first). Returns true when
  // the state changed, so the caller reports the close.
  bool MarkClosed();
  void ReportClose();
  std::shared_ptr<DataChannel> channel() const;
  DataChannelInit SctpInit() const;

  const std::string label_;
  const DataChannelOptions options_;

  mutable Mutex mu_;
  std::shared_ptr<DataChannel> channel_ GUARDED_BY(mu_);  // null until bound
  bool close_requested_ GUARDED_BY(mu_) = false;          // Close() before Bind()
  size_t low_threshold_ GUARDED_BY(mu_) = 0;
  std::vector<DataChannel::Undelivered::Message> before_open_ GUARDED_BY(mu_);  // until bound
  std::atomic<DataChannelState> unbound_state_{DataChannelState::kConnecting};

  CallbackSlot<> on_open_;
  CallbackSlot<std::span<const uint8_t>, bool> on_message_;
  CallbackSlot<> on_close_;
  CallbackSlot<> on_low_;
};

}  // namespace tavrin::rtc
