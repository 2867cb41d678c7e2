// The application's data channel. It exists from CreateDataChannel on, before the SCTP
// association that will carry it; once the association is up the peer connection binds it to a
// channel of the association, and from then on every call goes to that channel.
//
// Threads: the callbacks run on the SCTP transport's worker thread (open, message, close,
// buffered-amount-low), or on the peer connection's event thread for a channel that closes
// before it was bound. None runs under a lock of the stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rtc/dtls/callback_slot.h"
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

  mutable std::mutex mu_;
  std::shared_ptr<DataChannel> channel_;  // null until bound
  bool close_requested_ = false;          // Close() before Bind()
  size_t low_threshold_ = 0;
  std::atomic<DataChannelState> unbound_state_{DataChannelState::kConnecting};

  CallbackSlot<> on_open_;
  CallbackSlot<std::span<const uint8_t>, bool> on_message_;
  CallbackSlot<> on_close_;
  CallbackSlot<> on_low_;
};

}  // namespace tavrin::rtc
