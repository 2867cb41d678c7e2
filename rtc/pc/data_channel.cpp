/*
 * Forwards the application's calls to an SCTP channel once one is bound, and answers from state
 * kept here until then. Calls such as Send() copy channel_ under mu_ and talk to the channel after
 * the lock is released. Before Bind(), queued messages, the low threshold and a close request are
 * remembered; SctpInit() and then Bind() pass them on. After Bind() channel_ stays set, so
 * unbound_state_ no longer decides ready_state().
 */
#include "rtc/pc/data_channel.h"

namespace tavrin::rtc {

std::shared_ptr<DataChannel> RtcDataChannel::channel() const {
  MutexLock lock(mu_);
  return channel_;
}

std::optional<uint16_t> RtcDataChannel::id() const {
  if (auto ch = channel()) return ch->id();
  // An in-band channel has no ID before it is bound, while a negotiated one already knows the ID
  // the application chose.
  return options_.negotiated ? options_.id : std::nullopt;
}

DataChannelState RtcDataChannel::ready_state() const {
  if (auto ch = channel()) return ch->ready_state();
  return unbound_state_.load();
}

size_t RtcDataChannel::buffered_amount() const {
  if (auto ch = channel()) return ch->buffered_amount();
  return 0;
}

void RtcDataChannel::SetBufferedAmountLowThreshold(size_t bytes) {
  std::shared_ptr<DataChannel> ch;
  {
    MutexLock lock(mu_);
    low_threshold_ = bytes;
    ch = channel_;
  }
  if (ch) ch->SetBufferedAmountLowThreshold(bytes);
}

Error RtcDataChannel::Send(std::span<const uint8_t> data) {
  if (auto ch = channel()) return ch->Send(data);
  return DataChannel::ErrNotOpen();
}

Error RtcDataChannel::SendText(std::string_view text) {
  if (auto ch = channel()) return ch->SendText(text);
  return DataChannel::ErrNotOpen();
}

Error RtcDataChannel::SendWhenRoom(std::span<const uint8_t> data) {
  if (auto ch = channel()) return ch->SendWhenRoom(data);
  return DataChannel::ErrNotOpen();
}

Error RtcDataChannel::WaitUntilAcknowledged(std::chrono::steady_clock::time_point deadline) {
  if (auto ch = channel()) return ch->WaitUntilAcknowledged(deadline);
  return Error();
}

DataChannel::Undelivered RtcDataChannel::TakeUndelivered() {
  if (auto ch = channel()) return ch->TakeUndelivered();
  // Never carried by an association: what it was to send first is still here.
  DataChannel::Undelivered undelivered;
  MutexLock lock(mu_);
  undelivered.unsent = std::move(before_open_);
  before_open_.clear();
  return undelivered;
}

Error RtcDataChannel::QueueBeforeOpen(std::vector<DataChannel::Undelivered::Message> messages) {
  std::shared_ptr<DataChannel> ch;
  {
    MutexLock lock(mu_);
    ch = channel_;
    // Testing channel_ and queueing under one lock keeps a message from landing in before_open_
    // after Bind() has set channel_.
    if (!ch) {
      for (auto& m : messages) before_open_.push_back(std::move(m));
      return Error();
    }
  }
  for (const auto& m : messages) {
    if (Error err = m.is_string ? ch->SendText(std::string_view(
                                      reinterpret_cast<const char*>(m.data.data()), m.data.size()))
                                : ch->Send(m.data)) {
      return err;
    }
  }
  return Error();
}

void RtcDataChannel::Close() {
  std::shared_ptr<DataChannel> ch;
  {
    MutexLock lock(mu_);
    ch = channel_;
    if (!ch) {
      close_requested_ = true;
      // Only kConnecting moves to kClosing, so a late Close() cannot take a channel back from
      // kClosed. The request itself is carried out by Bind().
      if (unbound_state_.load() == DataChannelState::kConnecting) {
        unbound_state_.store(DataChannelState::kClosing);
      }
    }
  }
  if (ch) ch->Close();
}

DataChannelInit RtcDataChannel::SctpInit() const {
  DataChannelInit init;
  init.ordered = options_.ordered;
  init.max_retransmits = options_.max_retransmits;
  init.max_packet_life_time = options_.max_packet_life_time;
  init.protocol = options_.protocol;
  init.negotiated = options_.negotiated;
  init.id = options_.id;
  MutexLock lock(mu_);
  for (const auto& m : before_open_) init.queued_before_open.emplace_back(m.data, m.is_string);
  return init;
}

void RtcDataChannel::Bind(const std::shared_ptr<DataChannel>& channel) {
  // This object owns the SCTP channel, which holds these callbacks. Capturing a shared_ptr here
  // would form a cycle that keeps both alive.
  const std::weak_ptr<RtcDataChannel> weak = weak_from_this();
  channel->SetOnOpen([weak] {
    if (auto self = weak.lock()) self->on_open_.Call();
  });
  channel->SetOnMessage([weak](std::span<const uint8_t> data, bool is_string) {
    if (auto self = weak.lock()) self->on_message_.Call(data, is_string);
  });
  channel->SetOnClose([weak] {
    if (auto self = weak.lock()) self->on_close_.Call();
  });
  channel->SetOnBufferedAmountLow([weak] {
    if (auto self = weak.lock()) self->on_low_.Call();
  });
  bool close;
  {
    MutexLock lock(mu_);
    channel_ = channel;
    before_open_.clear();  // handed to the association with the channel's settings
    close = close_requested_;
    // Zero means that no threshold was set before binding, so the channel keeps its own value.
    if (low_threshold_ != 0) channel->SetBufferedAmountLowThreshold(low_threshold_);
  }
  if (close) channel->Close();
}

bool RtcDataChannel::MarkClosed() {
  MutexLock lock(mu_);
  if (channel_) return false;
  // exchange() gives the previous state, so of several calls on an unbound channel just the first
  // returns true and the close is reported once.
  return unbound_state_.exchange(DataChannelState::kClosed) != DataChannelState::kClosed;
}

void RtcDataChannel::ReportClose() {
  on_close_.Call();
}

}  // namespace tavrin::rtc
