/*
 * Carries WebRTC data channels over one usrsctp association whose packets travel through a lower
 * transport. While it runs, one worker thread drives the socket: public calls change state under
 * mu_ and queue messages or post tasks, arriving packets wait in inbound_, and each round feeds
 * input, reads, runs tasks, flushes the send queue and requests stream resets. Packets that arrive
 * before the connect are held back until it has been made. User callbacks run with mu_ released,
 * so they may call back in. Teardown first sorts out undelivered messages, then closes the socket,
 * then the channels.
 */
#include "rtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/guarded.h"
#include "rtc/sctp/dcep.h"

namespace tavrin::rtc {
namespace {

// Path MTU of the association: an SCTP packet plus DTLS record overhead stays below the
// smallest MTU that IPv6 guarantees.
constexpr uint32_t kPathMtu = 1200;
// Streams requested in each direction.
constexpr uint16_t kStreams = 1024;
// Size of one usrsctp_sendv call for large messages and of the receive buffer.
constexpr size_t kPieceSize = 64 * 1024;
// Used for both directions. Once the send side is full, usrsctp_sendv refuses more data and the
// remaining messages wait in send_queue_.
constexpr int kSocketBuffer = 1024 * 1024;
// While stream resets wait to be sent, the worker retries this often.
constexpr auto kRetryPeriod = std::chrono::milliseconds(50);
// Otherwise the worker sleeps until a task, a packet or an upcall wakes it; this bound is only a
// safety net for a missed upcall.
constexpr auto kIdleWait = std::chrono::seconds(1);
// Records of messages handed to the library are dropped when the sender is dry; an association
// that never runs dry keeps at most this many (the oldest go first; they were acknowledged long
// ago in practice, since the library's send buffer holds far fewer messages).
constexpr size_t kMaxInFlightRecords = 1 << 16;

// Tests just the two PPIDs that EnqueueLocked gives to text; the deprecated partial one can arrive
// from a peer and is handled in HandleMessage.
bool IsStringPpid(uint32_t ppid) {
  return ppid == static_cast<uint32_t>(Ppid::kString) ||
         ppid == static_cast<uint32_t>(Ppid::kStringEmpty);
}
bool IsEmptyPpid(uint32_t ppid) {
  return ppid == static_cast<uint32_t>(Ppid::kStringEmpty) ||
         ppid == static_cast<uint32_t>(Ppid::kBinaryEmpty);
}

// An AF_CONN address holds an opaque pointer where an IP address would be. The token fills that
// place for both the local and the remote end, and the port goes in network byte order.
sockaddr_conn ConnAddress(void* token, uint16_t port) {
  sockaddr_conn a;
  std::memset(&a, 0, sizeof a);
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = token;
  return a;
}

template <typename T>
int SetOption(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value);
}

}  // namespace

const char* DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "unknown";
}

const char* SctpStateName(SctpState state) {
  switch (state) {
    case SctpState::kNew:
      return "new";
    case SctpState::kConnecting:
      return "connecting";
    case SctpState::kConnected:
      return "connected";
    case SctpState::kClosed:
      return "closed";
    case SctpState::kFailed:
      return "failed";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// DataChannel

const Error& DataChannel::ErrNotOpen() {
  // A function-local static is built once, on first use, even when several threads get here
  // together, so callers share one object.
  static const Error e = Error::Sentinel("data channel is not open");
  return e;
}

const Error& DataChannel::ErrMessageTooLarge() {
  // Enqueue returns this as the cause of a longer error that names both sizes, not as the error
  // itself.
  static const Error e = Error::Sentinel("message is larger than the remote maximum message size");
  return e;
}

const Error& DataChannel::ErrBufferFull() {
  static const Error e = Error::Sentinel("data channel send buffer is full");
  return e;
}

const Error& DataChannel::ErrNotAcknowledged() {
  static const Error e = Error::Sentinel("data channel messages were not acknowledged in time");
  return e;
}

// Blocks until the queue is below send_high_water or the channel stops being open. The wait looks
// at what is queued now, without adding this message, so the check against max_buffered_amount can
// still refuse it afterwards.
Error DataChannel::SendWhenRoom(std::span<const uint8_t> data, bool is_string) {
  auto transport = transport_.lock();
  if (!transport) return ErrNotOpen();
  return transport->Enqueue(shared_from_this(), data, is_string, /*wait_for_room=*/true);
}

Error DataChannel::WaitUntilAcknowledged(std::chrono::steady_clock::time_point deadline) {
  auto transport = transport_.lock();
  if (!transport) return ErrNotOpen();
  return transport->WaitAcknowledged(shared_from_this(), deadline);
}

// Moves the list out and leaves an empty one, so each message is handed over once. The list has
// its own mutex; SortUndeliveredLocked takes it while holding mu_, so code that needs both must
// lock mu_ first.
DataChannel::Undelivered DataChannel::TakeUndelivered() {
  MutexLock lock(undelivered_mu_);
  return std::exchange(undelivered_, Undelivered{});
}

Error DataChannel::Send(std::span<const uint8_t> data) {
  return SendMessage(data, false);
}

Error DataChannel::SendText(std::string_view text) {
  return SendMessage(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
}

Error DataChannel::SendMessage(std::span<const uint8_t> data, bool is_string) {
  auto transport = transport_.lock();
  if (!transport) return ErrNotOpen();
  return transport->Enqueue(shared_from_this(), data, is_string, /*wait_for_room=*/false);
}

// Runs after on_close_ was called. A handler that captured a shared_ptr to its own channel would
// otherwise keep that channel alive for good.
void DataChannel::ReleaseCallbacks() {
  on_open_.Set(nullptr);
  on_message_.Set(nullptr);
  on_close_.Set(nullptr);
  on_buffered_low_.Set(nullptr);
}

void DataChannel::Close() {
  if (auto transport = transport_.lock()) {
    transport->CloseChannel(shared_from_this());
  } else {
    // Without a transport there is no stream left to reset, so the channel goes straight to
    // closed.
    state_.store(DataChannelState::kClosed);
  }
}

// ---------------------------------------------------------------------------------------------
// SctpTransport: construction and teardown

SctpTransport::SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config,
                             std::shared_ptr<UsrsctpContext> context)
    : config_(std::move(config)),
      lower_(std::move(lower)),
      context_(std::move(context)),
      remote_max_message_size_(config_.remote_max_message_size),
      recv_buf_(kPieceSize) {
  auto factory = config_.logger_factory ? config_.logger_factory : LoggerFactory::FromEnvironment();
  log_ = factory->NewLogger("sctp");
}

// Init calls weak_from_this, which needs a shared_ptr owner, so it cannot run in the constructor.
// When it fails, no worker exists yet and Close does the whole shutdown on the calling thread.
Result<std::shared_ptr<SctpTransport>> SctpTransport::Create(std::shared_ptr<PacketTransport> lower,
                                                             SctpConfig config) {
  if (!lower) return Error("SCTP transport needs a lower transport");
  auto context = UsrsctpContext::Acquire();
  if (!context) return context.error();
  std::shared_ptr<SctpTransport> t(
      new SctpTransport(std::move(lower), std::move(config), std::move(*context)));
  if (Error err = t->Init()) {
    t->Close();
    return err;
  }
  std::weak_ptr<SctpTransport> weak = t;
  // Close and the destructor look at worker_ under this mutex, so it is assigned under it too.
  MutexLock join_lock(t->join_mu_);
  t->worker_ = std::thread([weak] {
    pthread_setname_np(pthread_self(), "sctp-worker");
    // Holds the transport only for one round of work, so that its last owner may let go of it.
    for (;;) {
      // While self is held, a round may sleep for up to kIdleWait. If the last outside owner lets
      // go in that time, the destructor runs on this thread when self goes out of scope, which
      // Close recognises by the thread id.
      auto self = weak.lock();
      if (!self) return;
      bool more = false;
      // A callback that throws (a message handler, say) fails the association instead of
      // ending the process.
      if (!RunGuarded([&] { more = self->RunWorkerOnce(); },
                      [&](const char* what) { self->FailFromException(what); })) {
        return;
      }
      if (!more) return;
    }
  });
  // Stored before the receiver is installed and before the caller can call Start, so that a Close
  // made from a callback finds its own thread id here and does not try to join itself.
  t->worker_id_.store(t->worker_.get_id());
  // The transport owns lower_, so a strong capture here would make the two keep each other alive.
  t->lower_->SetReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->OnLowerPacket(packet);
  });
  return t;
}

// Prepares the socket up to the bind; Connect does the rest on the worker. Options such as
// SCTP_INITMSG must be set before the association starts, because they shape the handshake. Every
// failure just returns, and Create then calls Close to release what was made so far.
Error SctpTransport::Init() {
  token_ = context_->Register(weak_from_this());
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr)
    return Error("could not create SCTP socket: " + std::string(strerror(errno)));
  if (usrsctp_set_non_blocking(sock_, 1) != 0)
    return Error("could not make SCTP socket non-blocking");
  // The token stands for this transport throughout the library: it is the argument of the upcall,
  // the address of both ends, and the key for feeding in packets.
  usrsctp_set_upcall(sock_, &UsrsctpContext::Upcall, token_);

  // Closing aborts the association instead of lingering in a graceful shutdown.
  linger lg{1, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  // Allows outgoing stream resets. Channels close by resetting their stream, so TryResets depends
  // on this.
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  const int on = 1;
  // A message longer than this may be delivered in parts before it is complete. The value equals
  // the size of recv_buf_, and ReadAll joins the parts in partial_.
  const uint32_t pd_point = kPieceSize;
  // The chain stops at the first failure, which leaves its errno for the message below.
  // SCTP_EXPLICIT_EOR lets Flush hand over one message in several calls, and SCTP_RECVRCVINFO
  // supplies the stream and PPID that ReadAll needs to route a message.
  const bool ok = SetOption(sock_, SOL_SOCKET, SO_LINGER, lg) == 0 &&
                  SetOption(sock_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer) == 0 &&
                  SetOption(sock_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, pd_point) == 0 &&
                  SetOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) == 0;
  if (!ok) return Error("could not configure SCTP socket: " + std::string(strerror(errno)));
  // Association changes drive the state, reset events finish closing channels, and the send-failed
  // and sender-dry events tell which messages in in_flight_ were not delivered and when all are
  // settled.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_PARTIAL_DELIVERY_EVENT, SCTP_SEND_FAILED_EVENT,
                        SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (SetOption(sock_, IPPROTO_SCTP, SCTP_EVENT, ev) != 0) {
      return Error("could not subscribe to SCTP events");
    }
  }
  sockaddr_conn local = ConnAddress(token_, config_.local_port);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Error("could not bind SCTP socket: " + std::string(strerror(errno)));
  }
  return Error();
}

SctpTransport::~SctpTransport() {
  Close();
  MutexLock lock(join_mu_);
  // Only when the worker itself let go of the transport last is it still running here; it ends
  // right after this destructor returns.
  if (worker_.joinable()) worker_.detach();
}

void SctpTransport::Close() {
  bool first;
  {
    MutexLock lock(mu_);
    first = !closing_;
    closing_ = true;
  }
  // Threads blocked in Enqueue or WaitAcknowledged test closing_, so they must be woken to see it.
  NotifySendWaiters();
  if (first) lower_->SetReceiver(nullptr);
  if (worker_id_.load() == std::this_thread::get_id()) {
    // A callback closes its own transport: shut down here; the worker ends after this round and
    // is joined by a later Close() or the destructor.
    if (first) {
      Shutdown();
      MutexLock lock(qmu_);
      stop_ = true;
    }
    return;
  }
  MutexLock join_lock(join_mu_);
  if (worker_.joinable()) {
    if (first) {
      // The socket belongs to the worker while it runs, so the shutdown is posted there. stop_ is
      // set in the same task, which ends the loop right after it. Capturing this is enough because
      // the join below waits for the thread.
      Post([this] {
        Shutdown();
        MutexLock lock(qmu_);
        stop_ = true;
      });
    }
    worker_.join();
  }
  // When the last owner let go, the worker may have ended before it ran the shutdown.
  Shutdown();
}

// Does its work once, whichever path gets here first. The order matters: CollectUndelivered needs
// both the socket and the send queue, which CloseAllChannels empties, and the final report needs
// state_cb_ still in place. Setting sock_ to null also ends a ReadAll loop whose callback led
// here. After a failure the state stays kFailed, since SetStateAndReport refuses the change to
// closed.
void SctpTransport::Shutdown() {
  {
    MutexLock lock(mu_);
    if (shutdown_done_) return;
    shutdown_done_ = true;
  }
  if (sock_ != nullptr) {
    CollectUndelivered();
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  if (token_ != nullptr) context_->Unregister(token_);
  CloseAllChannels();
  SetStateAndReport(SctpState::kClosed);
  // Nothing is reported after this; dropping the callbacks also breaks reference cycles through
  // handlers that hold the transport.
  state_cb_.Set(nullptr);
  data_channel_cb_.Set(nullptr);
}

void SctpTransport::CloseAllChannels() {
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    MutexLock lock(mu_);
    // The map is emptied under the lock and walked without it, because an on_close_ handler may
    // call methods that take mu_.
    channels.swap(channels_);
    for (auto& out : send_queue_) {
      // counted is the part that Flush has not subtracted yet. If 65,536 bytes of a 100,000-byte
      // message were accepted, the remaining 34,464 are given back here.
      if (out.channel) out.channel->buffered_.fetch_sub(out.counted);
    }
    send_queue_.clear();
    queued_bytes_ = 0;
    pending_resets_.clear();
    resets_in_flight_.clear();
  }
  NotifySendWaiters();
  for (auto& [id, ch] : channels) {
    // The exchange lets just one caller see the change to closed, so on_close_ is not repeated
    // when FinishClose got there first.
    if (ch->state_.exchange(DataChannelState::kClosed) != DataChannelState::kClosed) {
      ch->on_close_.Call();
    }
    ch->ReleaseCallbacks();
  }
}

// Each step has its own guard, so a state handler that throws does not prevent the shutdown. The
// state becomes kFailed first, which makes the closed state set by Shutdown a no-op. Once stop_ is
// set, Post discards new tasks, as no worker is left to run them.
void SctpTransport::FailFromException(const char* what) {
  log_->Errorf("SCTP worker: %s; the association fails", what);
  const auto report = [this](const char* what) { log_->Errorf("while failing: %s", what); };
  RunGuarded([&] { SetStateAndReport(SctpState::kFailed); }, report);
  RunGuarded([&] { Shutdown(); }, report);
  MutexLock lock(qmu_);
  stop_ = true;
}

// Must be called without mu_ held, since it takes the mutex itself.
void SctpTransport::NotifySendWaiters() {
  // Taking the lock orders the notification after a waiter's check of its condition.
  { MutexLock lock(mu_); }
  send_cv_.NotifyAll();
}

// When an association ends with messages still unacknowledged, the library reports each one
// back (RFC 6458 6.1.11): a whole message, or a fragment of one, marked as never sent or as sent.
// Every channel message carries a context number, so the reports can be matched to what was
// handed over since the sender was last dry.
void SctpTransport::CollectUndelivered() {
  bool abort;
  {
    MutexLock lock(mu_);
    // With nothing outstanding the library has nothing to report back, so the abort is skipped and
    // just the local queue is sorted.
    abort = state_ == SctpState::kConnected && !in_flight_.empty() && !dry_;
  }
  if (abort) {
    // An ABORT ends the association but leaves the socket readable, so that the reports can be
    // read before the socket goes.
    sctp_sndinfo info;
    std::memset(&info, 0, sizeof info);
    info.snd_flags = SCTP_ABORT;
    uint8_t none = 0;  // the library wants a buffer even for no data
    // A non-blocking socket refuses even an ABORT while its send buffer is full; the library
    // handles the ABORT before it would wait for room, so blocking mode never waits here.
    usrsctp_set_non_blocking(sock_, 0);
    if (usrsctp_sendv(sock_, &none, 0, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) < 0) {
      log_->Warnf("could not abort the association: %s", strerror(errno));
    }
    usrsctp_set_non_blocking(sock_, 1);
    std::vector<uint8_t> note;
    // Reads until the socket, non-blocking again, has nothing more. A report carries the data of
    // its message and can exceed recv_buf_, so its parts are joined in note until MSG_EOR marks
    // the end.
    for (;;) {
      sctp_rcvinfo rcv;
      socklen_t rcvlen = sizeof rcv;
      unsigned int infotype = 0;
      int flags = 0;
      sockaddr_conn from;
      socklen_t fromlen = sizeof from;
      const ssize_t n = usrsctp_recvv(sock_, recv_buf_.data(), recv_buf_.size(),
                                      reinterpret_cast<sockaddr*>(&from), &fromlen, &rcv, &rcvlen,
                                      &infotype, &flags);
      if (n <= 0) break;
      if ((flags & MSG_NOTIFICATION) == 0) continue;  // late data: the transport is closing
      note.insert(note.end(), recv_buf_.begin(), recv_buf_.begin() + n);
      if ((flags & MSG_EOR) == 0) continue;
      ReadSendFailed(note);
      note.clear();
    }
  }
  MutexLock lock(mu_);
  SortUndeliveredLocked();
}

void SctpTransport::ReadSendFailed(std::span<const uint8_t> note) {
  // The message bytes follow the fixed fields, so only those are copied into the struct; the copy
  // also avoids reading a struct from an unaligned buffer.
  const size_t header = offsetof(sctp_send_failed_event, ssfe_data);
  if (note.size() < header) return;
  sctp_send_failed_event ev;
  std::memcpy(&ev, note.data(), header);
  if (ev.ssfe_type != SCTP_SEND_FAILED_EVENT) return;
  // Bounded by both the stated and the received length, and a stated length below the header gives
  // an empty span instead of wrapping around.
  const size_t length = std::min<size_t>(ev.ssfe_length, note.size());
  const auto data = note.subspan(header, length > header ? length - header : 0);
  MutexLock lock(mu_);
  if (in_flight_.count(ev.ssfe_info.snd_context) == 0) return;  // not a channel message
  // One message may come back as several fragments, so the reports are added up by context: 1,200,
  // 1,200 and 600 bytes make 3,000, which SortUndeliveredLocked compares with the size sent. A
  // single fragment marked as sent is enough to mark the whole message.
  FailedReport& report = failed_[ev.ssfe_info.snd_context];
  if (ev.ssfe_flags & SCTP_DATA_SENT) report.any_sent = true;
  report.unsent_data.insert(report.unsent_data.end(), data.begin(), data.end());
}

// Called with mu_ held. A message that surely did not leave goes to unsent with its data, so that
// it can be sent again; one that may have arrived is just counted, since sending it again could
// deliver it twice.
void SctpTransport::SortUndeliveredLocked() {
  // Keyed by the channel itself, which also keeps it alive until its record is handed over.
  std::map<std::shared_ptr<DataChannel>, DataChannel::Undelivered> sorted;
  // A message of which the library took some pieces is in both in_flight_ and send_queue_. Its
  // context is noted here so that it is judged once, in the loop over the queue.
  std::set<uint32_t> still_queued;
  for (const auto& out : send_queue_) {
    if (out.channel && out.offset > 0) still_queued.insert(out.context);
  }
  // A channel that never opened still holds the messages it was to send first.
  for (auto& [id, ch] : channels_) {
    if (ch->state_.load() != DataChannelState::kConnecting) continue;
    for (const auto& [data, is_string] : ch->init_.queued_before_open) {
      sorted[ch].unsent.push_back({data, is_string});
    }
  }
  // Handed to the library: delivered unless reported back.
  for (auto& [context, sent] : in_flight_) {
    if (still_queued.count(context) != 0) continue;  // partly handed over; sorted below
    auto ch = sent.channel.lock();
    auto report = failed_.find(context);
    if (!ch || report == failed_.end()) continue;
    DataChannel::Undelivered& u = sorted[ch];
    // The reported bytes must add up to the full size to prove that nothing arrived. If 1,200 of
    // 3,000 bytes come back, the other 1,800 were acknowledged and the message counts as
    // unacknowledged.
    if (report->second.any_sent || report->second.unsent_data.size() != sent.size) {
      ++u.unacknowledged;  // on the wire, or partly acknowledged: it may have arrived
    } else {
      DataChannel::Undelivered::Message m;
      m.is_string = sent.is_string;
      // For an empty message the one reported byte is the filler from EnqueueLocked, so the data
      // stays empty.
      if (!sent.empty) m.data = std::move(report->second.unsent_data);
      u.unsent.push_back(std::move(m));
    }
  }
  // Never (or only partly) handed to the library, in queue order after the above.
  for (auto& out : send_queue_) {
    if (!out.channel || out.kind != Outgoing::Kind::kMessage) continue;
    DataChannel::Undelivered& u = sorted[out.channel];
    bool whole = out.offset == 0;
    if (!whole) {
      auto report = failed_.find(out.context);
      // The library had only the first offset bytes. If 131,072 bytes of a 200,000-byte message
      // were handed over and exactly 131,072 come back as unsent, nothing reached the wire, and
      // out.data still holds the whole message.
      whole = report != failed_.end() && !report->second.any_sent &&
              report->second.unsent_data.size() == out.offset;
    }
    if (!whole) {
      ++u.unacknowledged;
      continue;
    }
    DataChannel::Undelivered::Message m;
    m.is_string = IsStringPpid(out.ppid);
    // Just the data is moved out; the entry stays in the queue because CloseAllChannels still
    // subtracts its counted bytes from the channel.
    if (!IsEmptyPpid(out.ppid)) m.data = std::move(out.data);
    u.unsent.push_back(std::move(m));
  }
  in_flight_.clear();
  failed_.clear();
  for (auto& [ch, u] : sorted) {
    if (u.unsent.empty() && u.unacknowledged == 0) continue;
    log_->Infof("channel %u ends with %zu unsent and %zu unacknowledged messages", ch->id_,
                u.unsent.size(), u.unacknowledged);
    MutexLock lock(ch->undelivered_mu_);
    auto& mine = ch->undelivered_;
    // Appended, not assigned, so that messages sorted earlier and not yet taken are kept.
    for (auto& m : u.unsent) mine.unsent.push_back(std::move(m));
    mine.unacknowledged += u.unacknowledged;
  }
}

// ---------------------------------------------------------------------------------------------
// Worker

void SctpTransport::Post(Task task) {
  {
    MutexLock lock(qmu_);
    // After stop_ is set the worker runs nothing more, so the task is dropped.
    if (stop_) return;
    tasks_.push_back(std::move(task));
  }
  qcv_.NotifyOne();
}

// A bare notification would not do: the worker's wait checks its queues and would go back to
// sleep. An empty task makes the condition true, and the round then flushes whatever was queued.
void SctpTransport::Wake() {
  Post([] {});
}

// One round of the worker; false ends the thread. The queues are swapped out under qmu_ and
// handled without it, so tasks and upcalls can add new work while the round runs.
bool SctpTransport::RunWorkerOnce() {
  std::deque<Task> tasks;
  std::vector<std::vector<uint8_t>> inbound;
  bool readable;
  {
    bool retry;
    {
      MutexLock lock(mu_);
      retry = !pending_resets_.empty();
    }
    MutexLock lock(qmu_);
    auto ready = [&]() REQUIRES(qmu_) {
      return stop_ || readable_ || !tasks_.empty() || !inbound_.empty();
    };
    qcv_.WaitFor(lock, retry ? kRetryPeriod : kIdleWait, ready);
    if (stop_) return false;
    tasks.swap(tasks_);
    inbound.swap(inbound_);
    readable = readable_;
    // Cleared before the reading starts. An upcall that comes during the read sets it again and
    // causes another round, where clearing it afterwards would lose that signal.
    readable_ = false;
  }
  if (sock_ != nullptr) {
    if (!inbound.empty()) context_->NoteActivity();
    for (auto& packet : inbound) usrsctp_conninput(token_, packet.data(), packet.size(), 0);
    // Input raises the upcall, which asks for another round; reading now saves that wake-up.
    if (!inbound.empty()) {
      MutexLock lock(qmu_);
      readable = readable || readable_;
      readable_ = false;
    }
  }
  if (readable && sock_ != nullptr) ReadAll();
  for (auto& task : tasks) {
    task();
    // Checked after each task because a task may shut the transport down; the rest of the batch is
    // then dropped.
    MutexLock lock(qmu_);
    if (stop_) return false;
  }
  bool shut_down;
  {
    // Written on this thread (or after it ended), but under mu_: read under it too.
    MutexLock lock(mu_);
    shut_down = shutdown_done_;
  }
  if (sock_ != nullptr && !shut_down) {
    // Flush moves due resets into pending_resets_, so running it first lets TryResets request them
    // in the same round.
    Flush();
    TryResets();
  }
  return true;
}

// Can be called from inside a library call, so it just sets a flag and leaves the reading to the
// worker's round.
void SctpTransport::OnSctpUpcall() {
  {
    MutexLock lock(qmu_);
    readable_ = true;
  }
  qcv_.NotifyOne();
}

void SctpTransport::OnSctpOutput(std::span<const uint8_t> packet) {
  // A packet that cannot go out is lost; SCTP retransmits.
  (void)lower_->Send(packet);
}

// Succeeds once per transport. Success means that the connect was handed to the worker; its
// outcome arrives through the state callback.
Error SctpTransport::Start() {
  {
    MutexLock lock(mu_);
    if (closing_) return Error("SCTP transport is closed");
    if (started_) return Error("SCTP transport already started");
    started_ = true;
  }
  Post([this] { Connect(); });
  return Error();
}

void SctpTransport::OnLowerPacket(std::span<const uint8_t> packet) {
  if (!input_open_.load()) {
    MutexLock lock(mu_);
    // Checked again under mu_ because Connect takes the held packets and opens the input under the
    // same lock. Without the second look, a packet could be added to held_input_ after Connect had
    // emptied it and stay there.
    if (!input_open_.load()) {
      constexpr size_t kMaxHeld = 64;
      // Packets beyond the limit are dropped without notice; the peer retransmits what was in
      // them.
      if (held_input_.size() < kMaxHeld) held_input_.emplace_back(packet.begin(), packet.end());
      return;
    }
  }
  {
    MutexLock lock(qmu_);
    // A worker that falls this far behind loses packets as a congested network would; SCTP
    // retransmits them.
    constexpr size_t kMaxInbound = 4096;
    if (stop_ || inbound_.size() >= kMaxInbound) return;
    inbound_.emplace_back(packet.begin(), packet.end());
  }
  qcv_.NotifyOne();
}

void SctpTransport::Connect() {
  SetStateAndReport(SctpState::kConnecting);
  sockaddr_conn remote = ConnAddress(token_, config_.remote_port);
  // On a non-blocking socket EINPROGRESS is the normal result: the handshake goes on, and an
  // association change event reports how it ends.
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    log_->Errorf("SCTP connect failed: %s", strerror(errno));
    SetStateAndReport(SctpState::kFailed);
    return;
  }
  sctp_paddrparams params;
  std::memset(&params, 0, sizeof params);
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  // Turns path MTU discovery off and fixes the size at kPathMtu. If this fails the association
  // still goes ahead, with a warning.
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  if (SetOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) != 0) {
    log_->Warnf("could not set the SCTP path MTU: %s", strerror(errno));
  }
  std::vector<std::vector<uint8_t>> held;
  {
    MutexLock lock(mu_);
    // The peer may have started its handshake before Start was called here. Its packets are fed in
    // after the connect, and before those that reach inbound_ from now on, because that queue is
    // not read again until the next round.
    held.swap(held_input_);
    input_open_.store(true);
  }
  if (!held.empty()) context_->NoteActivity();
  for (const auto& packet : held) usrsctp_conninput(token_, packet.data(), packet.size(), 0);
}

void SctpTransport::SetStateAndReport(SctpState state) {
  {
    MutexLock lock(mu_);
    if (state_ == state) return;
    // Together with the next check this makes closed and failed final. A late association-up event
    // cannot revive the transport, and a shutdown after a failure still leaves kFailed for state()
    // to return.
    if ((state_ == SctpState::kClosed || state_ == SctpState::kFailed) &&
        state != SctpState::kClosed) {
      return;
    }
    if (state_ == SctpState::kFailed && state == SctpState::kClosed) return;
    state_ = state;
  }
  log_->Debugf("association %s", SctpStateName(state));
  // Called after the lock is released, so the handler may call state() or Close().
  state_cb_.Call(state);
}

SctpState SctpTransport::state() const {
  MutexLock lock(mu_);
  return state_;
}

size_t SctpTransport::remote_max_message_size() const {
  MutexLock lock(mu_);
  return remote_max_message_size_;
}

// Applies to messages queued from now on; 0 means no limit, as Enqueue skips the check then.
void SctpTransport::SetRemoteMaxMessageSize(size_t bytes) {
  MutexLock lock(mu_);
  remote_max_message_size_ = bytes;
}

// ---------------------------------------------------------------------------------------------
// Channels

Result<uint16_t> SctpTransport::AllocateIdLocked() const {
  // The DTLS client takes even ids and the server odd ones, so both ends can open channels at the
  // same moment without a clash: a server whose channels use 1 and 3 gets 5. The counter is 32
  // bits wide, so adding 2 near 65,535 does not wrap to a low id and the loop ends.
  const uint32_t limit = max_outbound_streams_;
  for (uint32_t id = config_.dtls_role == DtlsRole::kClient ? 0 : 1; id < limit; id += 2) {
    if (channels_.count(static_cast<uint16_t>(id)) == 0) return static_cast<uint16_t>(id);
  }
  return Error("no free data channel id");
}

Result<std::shared_ptr<DataChannel>> SctpTransport::CreateDataChannel(std::string label,
                                                                      DataChannelInit init) {
  if (init.max_retransmits && init.max_packet_life_time) {
    return Error("a data channel cannot limit both retransmissions and packet life time");
  }
  if (init.negotiated && !init.id) return Error("a negotiated data channel needs an id");
  if (init.id && *init.id == 65535) return Error("data channel id 65535 is reserved");
  if (label.size() > 0xffff || init.protocol.size() > 0xffff) {
    return Error("data channel label or protocol too long");
  }
  std::shared_ptr<DataChannel> ch;
  bool open_now = false;
  {
    MutexLock lock(mu_);
    if (closing_) return Error("SCTP transport is closed");
    uint16_t id;
    if (init.id) {
      id = *init.id;
      if (channels_.count(id) != 0) {
        return Error("data channel id " + std::to_string(id) + " is already in use");
      }
    } else {
      auto allocated = AllocateIdLocked();
      if (!allocated) return allocated.error();
      id = *allocated;
    }
    ch = std::shared_ptr<DataChannel>(new DataChannel(
        weak_from_this(), id, std::move(label), std::move(init), DataChannelState::kConnecting));
    // A negotiated channel has no OPEN that needs confirming, so its unordered messages may go out
    // unordered from the start.
    ch->acked_ = ch->init_.negotiated;
    channels_[id] = ch;
    // If the association is already up, the opening messages are queued under the same lock that
    // marks the channel open, ahead of whatever another thread sends. Otherwise the channel stays
    // connecting until OpenPendingChannels runs.
    if (state_ == SctpState::kConnected) {
      QueueOpeningLocked(ch);
      ch->state_.store(DataChannelState::kOpen);
      open_now = true;
    }
  }
  if (open_now) {
    // Posted so that the handler runs on the worker and not inside this call. The task also wakes
    // the worker, which then flushes the opening messages.
    Post([ch] { ch->on_open_.Call(); });
  }
  return ch;
}

void SctpTransport::QueueOpenLocked(const std::shared_ptr<DataChannel>& ch) {
  DcepOpen open;
  const bool unordered = !ch->init_.ordered;
  // The high bit marks unordered delivery and the low bits say which limit applies: an unordered
  // channel with three retransmissions gets type 0x81 and parameter 3.
  uint8_t type = unordered ? 0x80 : 0x00;
  if (ch->init_.max_retransmits) {
    type |= 0x01;
    open.reliability_parameter = *ch->init_.max_retransmits;
  } else if (ch->init_.max_packet_life_time) {
    type |= 0x02;
    open.reliability_parameter = *ch->init_.max_packet_life_time;
  }
  open.channel_type = static_cast<DcepChannelType>(type);
  open.priority = ch->init_.priority;
  open.label = ch->label_;
  open.protocol = ch->init_.protocol;
  auto bytes = SerializeDcepOpen(open);
  if (!bytes) return;  // lengths were checked when the channel was made
  // The entry has no channel, which keeps it out of the in-flight records, the channel's buffered
  // amount and the undelivered lists.
  Outgoing out;
  out.stream = ch->id_;
  out.ppid = static_cast<uint32_t>(Ppid::kDcep);
  out.data = std::move(*bytes);
  queued_bytes_ += out.data.size();
  send_queue_.push_back(std::move(out));
}

void SctpTransport::QueueOpeningLocked(const std::shared_ptr<DataChannel>& ch) {
  if (!ch->init_.negotiated) QueueOpenLocked(ch);
  // Ordered after the open (RFC 8832 6), and ahead of every Send, which needs the channel open.
  for (const auto& [data, is_string] : ch->init_.queued_before_open) {
    EnqueueLocked(ch, data, is_string);
  }
}

// The reset goes through the send queue so that it stays behind the messages already queued for
// the stream; a reset requested directly could overtake them. It has no bytes to count in
// queued_bytes_.
void SctpTransport::QueueResetLocked(uint16_t stream) {
  Outgoing out;
  out.kind = Outgoing::Kind::kReset;
  out.stream = stream;
  send_queue_.push_back(std::move(out));
}

// Runs at each association-up or restart event. Channels that CreateDataChannel opened in the
// meantime are no longer connecting and are skipped, so their opening messages are not queued
// twice. The callbacks wait until the lock is released.
void SctpTransport::OpenPendingChannels() {
  std::vector<std::shared_ptr<DataChannel>> opened;
  {
    MutexLock lock(mu_);
    for (auto& [id, ch] : channels_) {
      if (ch->state_.load() != DataChannelState::kConnecting) continue;
      QueueOpeningLocked(ch);
      ch->state_.store(DataChannelState::kOpen);
      opened.push_back(ch);
    }
  }
  for (auto& ch : opened) ch->on_open_.Call();
}

Error SctpTransport::Enqueue(const std::shared_ptr<DataChannel>& ch, std::span<const uint8_t> data,
                             bool is_string, bool wait_for_room) {
  {
    MutexLock lock(mu_);
    // The worker is the thread that empties the queue, so if it waited here, for example in a
    // message handler, room would not appear.
    if (wait_for_room && !OnWorkerThread()) {
      send_cv_.Wait(lock, [&]() REQUIRES(mu_) {
        return closing_ || ch->state_.load() != DataChannelState::kOpen ||
               queued_bytes_ < config_.send_high_water;
      });
    }
    // Looked at again after the wait, which also ends when the transport or the channel closes.
    if (closing_ || ch->state_.load() != DataChannelState::kOpen) return DataChannel::ErrNotOpen();
    if (remote_max_message_size_ != 0 && data.size() > remote_max_message_size_) {
      return Error::WithCause("message of " + std::to_string(data.size()) +
                                  " bytes exceeds the remote maximum message size of " +
                                  std::to_string(remote_max_message_size_) + " bytes",
                              DataChannel::ErrMessageTooLarge());
    }
    // Counts the bytes queued for the whole association, control messages included, not just this
    // channel's. With a limit of 1,000,000 and 900,000 queued, a message of 200,000 is refused.
    if (queued_bytes_ + data.size() > config_.max_buffered_amount) {
      return DataChannel::ErrBufferFull();
    }
    EnqueueLocked(ch, data, is_string);
  }
  Wake();
  return Error();
}

// Called with mu_ held, after the caller has done the size and state checks. The data is copied,
// since it is sent later on the worker.
void SctpTransport::EnqueueLocked(const std::shared_ptr<DataChannel>& ch,
                                  std::span<const uint8_t> data, bool is_string) {
  Outgoing out;
  out.stream = ch->id_;
  // Until the peer has confirmed the channel, messages go ordered even on an unordered channel.
  // Otherwise one could overtake the OPEN and reach a peer that does not know the stream yet.
  out.unordered = !ch->init_.ordered && ch->acked_;
  if (ch->init_.max_retransmits) {
    out.pr_policy = SCTP_PR_SCTP_RTX;
    out.pr_value = *ch->init_.max_retransmits;
  } else if (ch->init_.max_packet_life_time) {
    out.pr_policy = SCTP_PR_SCTP_TTL;
    out.pr_value = *ch->init_.max_packet_life_time;
  }
  if (data.empty()) {
    // Empty messages travel as one zero byte with their own PPID (RFC 8831 6.6).
    out.ppid = static_cast<uint32_t>(is_string ? Ppid::kStringEmpty : Ppid::kBinaryEmpty);
    out.data = {0};
  } else {
    out.ppid = static_cast<uint32_t>(is_string ? Ppid::kString : Ppid::kBinary);
    out.data.assign(data.begin(), data.end());
  }
  out.channel = ch;
  // Counts what the caller passed, while queued_bytes_ below counts what is really sent: an empty
  // message adds 0 to the channel's buffered amount and 1 to the queue.
  out.counted = data.size();
  out.context = next_context_++;
  if (next_context_ == 0) next_context_ = 1;  // 0 marks control messages
  ch->buffered_.fetch_add(data.size());
  queued_bytes_ += out.data.size();
  send_queue_.push_back(std::move(out));
}

// Waits until this channel has nothing queued and the sender is dry. dry_ covers the whole
// association, so traffic on other channels can hold up the answer.
Error SctpTransport::WaitAcknowledged(const std::shared_ptr<DataChannel>& ch,
                                      std::chrono::steady_clock::time_point deadline) {
  if (OnWorkerThread()) return DataChannel::ErrNotAcknowledged();  // would stop the sending
  MutexLock lock(mu_);
  const auto queued = [&]() REQUIRES(mu_) {
    for (const auto& out : send_queue_) {
      if (out.channel == ch) return true;
    }
    return false;
  };
  const auto gone = [&]() REQUIRES(mu_) {
    return closing_ || state_ != SctpState::kConnected ||
           ch->state_.load() == DataChannelState::kClosed;
  };
  const bool ended = send_cv_.WaitUntil(
      lock, deadline, [&]() REQUIRES(mu_) { return gone() || (dry_ && !queued()); });
  if (!ended) return DataChannel::ErrNotAcknowledged();
  // Tested before the failure case, so that a channel whose messages were all acknowledged reports
  // success even if the association ended at the same time.
  if (dry_ && !queued()) return Error();
  return DataChannel::ErrNotOpen();
}

void SctpTransport::CloseChannel(const std::shared_ptr<DataChannel>& ch) {
  {
    MutexLock lock(mu_);
    const auto s = ch->state_.load();
    if (s == DataChannelState::kClosing || s == DataChannelState::kClosed) return;
    ch->state_.store(DataChannelState::kClosing);
    if (state_ == SctpState::kConnected && !closing_) {
      // Tells HandleStreamReset that our side's reset is already queued, so the peer's answering
      // reset does not queue a second one.
      ch->reset_queued_ = true;
      QueueResetLocked(ch->id_);
    } else {
      // Nothing was announced to the peer yet: the channel closes at once.
      ch->outgoing_reset_ = ch->incoming_reset_ = true;
    }
  }
  // Posted in both cases. A connected channel needs the worker awake to send its reset and
  // finishes later in HandleStreamReset; a channel with both flags set finishes in this task, so
  // on_close_ runs on the worker.
  Post([this, ch] {
    bool done;
    {
      MutexLock lock(mu_);
      done = ch->outgoing_reset_ && ch->incoming_reset_;
    }
    if (done) FinishClose(ch);
  });
}

void SctpTransport::FinishClose(const std::shared_ptr<DataChannel>& ch) {
  {
    MutexLock lock(mu_);
    auto it = channels_.find(ch->id_);
    // The id may already belong to a newer channel, so the entry is removed only if it still is
    // this one.
    if (it != channels_.end() && it->second == ch) channels_.erase(it);
  }
  NotifySendWaiters();
  if (ch->state_.exchange(DataChannelState::kClosed) != DataChannelState::kClosed) {
    ch->on_close_.Call();
  }
  ch->ReleaseCallbacks();
}

// ---------------------------------------------------------------------------------------------
// Sending

void SctpTransport::Flush() {
  // Channels whose buffered amount fell to their threshold. Their callbacks run after the loop
  // because a handler may close the transport, which clears the queue that `out` points into.
  std::vector<std::shared_ptr<DataChannel>> low;
  // Senders on other threads may refill the queue as fast as it drains: after this many pieces
  // the worker takes another round, so that input and reading are not starved.
  constexpr int kPiecesPerRound = 64;
  bool progressed = false;
  for (int pieces = 0;; ++pieces) {
    if (pieces == kPiecesPerRound) {
      Wake();
      break;
    }
    Outgoing* out;
    {
      MutexLock lock(mu_);
      if (send_queue_.empty() || state_ != SctpState::kConnected) break;
      out = &send_queue_.front();
      if (out->kind == Outgoing::Kind::kReset) {
        pending_resets_.insert(out->stream);
        send_queue_.pop_front();
        continue;
      }
    }
    // Only this thread removes from the queue, so `out` stays valid without the lock.
    const size_t remaining = out->data.size() - out->offset;
    // A message of 150,000 bytes goes out as 65,536, 65,536 and 18,928 bytes. The last piece alone
    // carries SCTP_EOR, which tells the library that the message is complete.
    const size_t piece = std::min(remaining, kPieceSize);
    sctp_sendv_spa spa;
    std::memset(&spa, 0, sizeof spa);
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = out->stream;
    spa.sendv_sndinfo.snd_ppid = htonl(out->ppid);
    // The library returns this number in its send-failed reports, where ReadSendFailed uses it to
    // find the message.
    spa.sendv_sndinfo.snd_context = out->context;
    spa.sendv_sndinfo.snd_flags = static_cast<uint16_t>((out->unordered ? SCTP_UNORDERED : 0) |
                                                        (piece == remaining ? SCTP_EOR : 0));
    if (out->pr_policy != 0) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = out->pr_policy;
      spa.sendv_prinfo.pr_value = out->pr_value;
    }
    const ssize_t r = usrsctp_sendv(sock_, out->data.data() + out->offset, piece, nullptr, 0, &spa,
                                    sizeof spa, SCTP_SENDV_SPA, 0);
    size_t accepted = 0;
    bool drop = false;
    // Nothing taken counts as no room, so that a stuck association cannot spin this loop.
    if (r == 0 && piece > 0) break;
    if (r < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;  // the upcall wakes us when there is room
      log_->Warnf("SCTP send on stream %u failed: %s", out->stream, strerror(errno));
      // Other errors would come back on each attempt and block the messages behind this one, so
      // the message is given up.
      drop = true;
    } else {
      accepted = static_cast<size_t>(r);
    }
    std::shared_ptr<DataChannel> ch;
    size_t uncounted = 0;
    progressed = true;
    {
      MutexLock lock(mu_);
      if (accepted > 0) {
        // Cleared under the same lock that takes the message off the queue. WaitAcknowledged
        // therefore cannot see an empty queue together with a dry_ that is out of date.
        dry_ = false;
        // The record is made when the first piece is accepted, since from then on the library may
        // report the message back.
        if (out->channel && out->offset == 0) {
          InFlight& rec = in_flight_[out->context];
          rec.channel = out->channel;
          rec.size = out->data.size();
          rec.empty = IsEmptyPpid(out->ppid);
          rec.is_string = IsStringPpid(out->ppid);
          if (in_flight_.size() > kMaxInFlightRecords) in_flight_.erase(in_flight_.begin());
        }
      }
      out->offset += accepted;
      const bool done = drop || out->offset >= out->data.size();
      // A finished or dropped message releases all that is left of its count, a partial one just
      // the bytes accepted: after the first 65,536 of 150,000, counted is 84,464. The minimum
      // keeps the count from going below zero.
      uncounted = done ? out->counted : std::min(accepted, out->counted);
      out->counted -= uncounted;
      ch = out->channel;
      if (done) {
        // The queue total falls when the whole message is done, not piece by piece, so a half-sent
        // message still takes its full size from the room for senders.
        queued_bytes_ -= out->data.size();
        send_queue_.pop_front();
      }
    }
    if (ch && uncounted > 0) {
      const size_t threshold = ch->low_threshold_.load();
      const size_t before = ch->buffered_.fetch_sub(uncounted);
      // Reports the crossing, not the level: with a threshold of 1,000, going from 1,500 to 800
      // triggers the callback, and going on from 800 to 0 does not.
      if (before > threshold && before - uncounted <= threshold) low.push_back(ch);
    }
  }
  if (progressed) NotifySendWaiters();
  for (auto& ch : low) ch->on_buffered_low_.Call();
}

void SctpTransport::TryResets() {
  std::vector<uint16_t> streams;
  {
    MutexLock lock(mu_);
    // One request is outstanding at a time, and later closes collect in pending_resets_ until its
    // result arrives. The empty check is needed too, because a request that lists no streams means
    // all of them.
    if (state_ != SctpState::kConnected || !resets_in_flight_.empty() || pending_resets_.empty()) {
      return;
    }
    streams.assign(pending_resets_.begin(), pending_resets_.end());
  }
  // The struct ends in a list of variable length, so the buffer is sized for the header plus two
  // bytes per stream.
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) srs->srs_stream_list[i] = streams[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) != 0) {
    log_->Debugf("stream reset deferred: %s", strerror(errno));
    return;  // retried on the next round
  }
  MutexLock lock(mu_);
  // The streams move to in flight only after the library took the request. After a refusal they
  // stay pending, which makes the worker wait kRetryPeriod instead of kIdleWait.
  for (uint16_t s : streams) {
    pending_resets_.erase(s);
    resets_in_flight_.insert(s);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void SctpTransport::ReadAll() {
  // A callback may close the transport, which releases the socket.
  while (sock_ != nullptr) {
    sctp_rcvinfo info;
    std::memset(&info, 0, sizeof info);
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    sockaddr_conn from;
    socklen_t fromlen = sizeof from;
    const ssize_t n =
        usrsctp_recvv(sock_, recv_buf_.data(), recv_buf_.size(), reinterpret_cast<sockaddr*>(&from),
                      &fromlen, &info, &infolen, &infotype, &flags);
    if (n <= 0) break;
    const std::span<const uint8_t> data(recv_buf_.data(), static_cast<size_t>(n));
    const bool eor = (flags & MSG_EOR) != 0;
    if (flags & MSG_NOTIFICATION) {
      // A notification can be longer than one read, so its parts are kept in a member until the
      // end mark arrives.
      notification_.insert(notification_.end(), data.begin(), data.end());
      if (eor) {
        HandleNotification(notification_);
        notification_.clear();
      }
      continue;
    }
    // Without this information the stream and PPID are unknown, so the data cannot be assigned to
    // a channel.
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    const uint16_t sid = info.rcv_sid;
    const uint32_t ppid = ntohl(info.rcv_ppid);
    auto it = partial_.find(sid);
    // The usual case: a message that came whole and within the limit is passed on straight from
    // the receive buffer. All others go through partial_, kept per stream so that pieces of
    // different streams do not mix.
    if (it == partial_.end() && eor && data.size() <= config_.local_max_message_size) {
      HandleMessage(sid, ppid, data);
      continue;
    }
    if (it == partial_.end()) it = partial_.emplace(sid, Partial{ppid, {}, false}).first;
    Partial& p = it->second;
    if (!p.discard) {
      if (p.data.size() + data.size() > config_.local_max_message_size) {
        log_->Warnf("dropping a message on stream %u larger than %zu bytes", sid,
                    config_.local_max_message_size);
        // The entry stays, without its data, so that the remaining pieces are recognised and
        // skipped until the end mark. With a limit of 100,000 bytes, the second piece of 65,536
        // would make 131,072 and triggers this.
        p.discard = true;
        p.data.clear();
        p.data.shrink_to_fit();
      } else {
        p.data.insert(p.data.end(), data.begin(), data.end());
      }
    }
    if (eor) {
      // Moved out and erased before the handler runs, so the next message on the stream starts
      // with a new entry.
      Partial done = std::move(p);
      partial_.erase(it);
      if (!done.discard) HandleMessage(sid, done.ppid, done.data);
    }
  }
}

// Routes one complete message on the worker. The PPID decides between control, text and binary;
// the deprecated partial types are handled like the whole ones.
void SctpTransport::HandleMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data) {
  if (ppid == static_cast<uint32_t>(Ppid::kDcep)) {
    HandleDcep(stream, data);
    return;
  }
  bool is_string;
  bool empty = false;
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::kString:
    case Ppid::kStringPartial:
      is_string = true;
      break;
    case Ppid::kBinary:
    case Ppid::kBinaryPartial:
      is_string = false;
      break;
    case Ppid::kStringEmpty:
      is_string = true;
      empty = true;
      break;
    case Ppid::kBinaryEmpty:
      is_string = false;
      empty = true;
      break;
    default:
      log_->Debugf("dropping a message with unknown PPID %u", ppid);
      return;
  }
  std::shared_ptr<DataChannel> ch;
  {
    MutexLock lock(mu_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    ch = it->second;
    ch->acked_ = true;  // any message from the peer confirms the channel (RFC 8832 6)
  }
  // A channel that is still closing gets its messages, as the peer may have sent them before it
  // saw the reset.
  if (ch->state_.load() == DataChannelState::kClosed) return;
  // The filler byte of an empty message is hidden here: the handler gets an empty span.
  ch->on_message_.Call(empty ? std::span<const uint8_t>() : data, is_string);
}

void SctpTransport::HandleDcep(uint16_t stream, std::span<const uint8_t> data) {
  auto msg = ParseDcep(data);
  if (!msg) {
    log_->Warnf("dropping a malformed DCEP message on stream %u: %s", stream,
                msg.error().message().c_str());
    return;
  }
  if (std::holds_alternative<DcepAck>(*msg)) {
    MutexLock lock(mu_);
    auto it = channels_.find(stream);
    if (it != channels_.end()) it->second->acked_ = true;
    return;
  }
  const auto& open = std::get<DcepOpen>(*msg);
  std::shared_ptr<DataChannel> ch;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    // An OPEN for a stream in use is ignored without an ACK, and the existing channel stays as it
    // is.
    if (channels_.count(stream) != 0) {
      log_->Warnf("DATA_CHANNEL_OPEN for stream %u, which is in use", stream);
      return;
    }
    DataChannelInit init;
    init.ordered = open.ordered();
    // Removes the unordered bit, so 0x02 and 0x82 both mean a limit in milliseconds. The parameter
    // has 32 bits on the wire and 16 here, so 70,000 becomes 65,535.
    const uint8_t pr = static_cast<uint8_t>(open.channel_type) & 0x7f;
    if (pr == 0x01)
      init.max_retransmits =
          static_cast<uint16_t>(std::min<uint32_t>(open.reliability_parameter, 0xffff));
    if (pr == 0x02)
      init.max_packet_life_time =
          static_cast<uint16_t>(std::min<uint32_t>(open.reliability_parameter, 0xffff));
    init.protocol = open.protocol;
    init.priority = open.priority;
    init.id = stream;
    ch = std::shared_ptr<DataChannel>(new DataChannel(weak_from_this(), stream, open.label,
                                                      std::move(init), DataChannelState::kOpen));
    ch->acked_ = true;
    channels_[stream] = ch;
    // Queued under the lock that makes the channel visible, so the ACK goes ahead of data sent on
    // it from this side.
    Outgoing ack;
    ack.stream = stream;
    ack.ppid = static_cast<uint32_t>(Ppid::kDcep);
    ack.data = SerializeDcepAck();
    queued_bytes_ += ack.data.size();
    send_queue_.push_back(std::move(ack));
  }
  log_->Debugf("peer opened data channel %u", stream);
  // The application learns of the channel first, so it can install its handlers before on_open_ is
  // called. Both run on the worker, which also reads messages, so none is delivered in between.
  data_channel_cb_.Call(ch);
  ch->on_open_.Call();
}

void SctpTransport::HandleNotification(std::span<const uint8_t> data) {
  if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
  union {
    sctp_notification n;
    uint8_t raw[512];
  } u;
  // The union gives the copy proper alignment, and the zero fill makes missing fields of a short
  // notification read as 0. Longer ones are cut to the union's size, so the variable parts below
  // are read from data itself.
  std::memset(&u, 0, sizeof u);
  std::memcpy(&u, data.data(), std::min(data.size(), sizeof u));
  const sctp_notification& n = u.n;
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& ac = n.sn_assoc_change;
      switch (ac.sac_state) {
        case SCTP_COMM_UP:
        // A restart by the peer is handled like a new association. If the state is already
        // connected, it is not reported a second time.
        case SCTP_RESTART: {
          {
            MutexLock lock(mu_);
            max_outbound_streams_ = ac.sac_outbound_streams;
          }
          SetStateAndReport(SctpState::kConnected);
          OpenPendingChannels();
          break;
        }
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          log_->Warnf("association lost (state %u, error %u)", ac.sac_state, ac.sac_error);
          {
            // The library reported what it could not deliver just before this.
            MutexLock lock(mu_);
            SortUndeliveredLocked();
          }
          SetStateAndReport(SctpState::kFailed);
          // Comes after the sorting above, because it clears the queue from which unsent messages
          // are collected.
          CloseAllChannels();
          break;
        case SCTP_SHUTDOWN_COMP:
          SetStateAndReport(SctpState::kClosed);
          CloseAllChannels();
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      // Bounded by the stated and the received length, and the loop condition leaves out an odd
      // last byte. Four bytes after the header give two stream ids.
      const size_t len = std::min<size_t>(n.sn_strreset_event.strreset_length, data.size());
      std::vector<uint16_t> streams;
      const size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      for (size_t off = header; off + sizeof(uint16_t) <= len; off += sizeof(uint16_t)) {
        uint16_t s;
        std::memcpy(&s, data.data() + off, sizeof s);
        streams.push_back(s);
      }
      HandleStreamReset(n.sn_strreset_event.strreset_flags, streams);
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT:
      // The library gave up a message that was partly delivered. The parts kept so far are
      // dropped, or they would be joined to the next message on that stream.
      partial_.erase(static_cast<uint16_t>(n.sn_pdapi_event.pdapi_stream));
      break;
    case SCTP_SENDER_DRY_EVENT: {
      // The event may have been raised before the sends of this round and read only after
      // them: it counts only while nothing sent waits for an acknowledgement (with data queued
      // and nothing outstanding the library would have sent some at once).
      sctp_status status;
      std::memset(&status, 0, sizeof status);
      socklen_t len = sizeof status;
      if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0 ||
          status.sstat_unackdata != 0) {
        break;
      }
      {
        MutexLock lock(mu_);
        dry_ = true;
        // What was handed over is settled now, so it must not show up as undelivered later. The
        // waiters are woken because WaitAcknowledged tests dry_.
        in_flight_.clear();
        failed_.clear();
      }
      NotifySendWaiters();
      break;
    }
    case SCTP_SEND_FAILED_EVENT:
      ReadSendFailed(data);
      break;
    default:
      break;
  }
}

// A channel is finished when both directions of its stream were reset, in either order: our own
// reset was answered or refused, and the peer's has arrived. Until then its id stays taken, so a
// new channel cannot mix with the old one.
void SctpTransport::HandleStreamReset(uint16_t flags, const std::vector<uint16_t>& list) {
  std::vector<std::shared_ptr<DataChannel>> finished;
  {
    MutexLock lock(mu_);
    std::vector<uint16_t> streams = list;
    // An event without a list concerns all streams, so each known channel is checked.
    if (streams.empty()) {
      for (auto& [id, ch] : channels_) streams.push_back(id);
    }
    const bool failed = (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
    for (uint16_t s : streams) {
      auto it = channels_.find(s);
      // Done before the channel lookup, since the channel may already be gone. A stream left in
      // this set would keep TryResets from sending further requests.
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) resets_in_flight_.erase(s);
      if (it == channels_.end()) continue;
      auto& ch = it->second;
      if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        ch->incoming_reset_ = true;
        // The peer closed the channel: reset our side too (RFC 8831 6.7).
        if (!ch->reset_queued_) {
          ch->reset_queued_ = true;
          ch->state_.store(DataChannelState::kClosing);
          QueueResetLocked(s);
        }
      }
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        if (failed) log_->Warnf("reset of stream %u was refused; closing the channel anyway", s);
        // A refused reset counts as done, as waiting for another answer would leave the channel
        // closing.
        ch->outgoing_reset_ = true;
      }
      if (ch->incoming_reset_ && ch->outgoing_reset_) finished.push_back(ch);
    }
  }
  // FinishClose takes mu_ and calls the user's handler, so it runs after the lock is released.
  for (auto& ch : finished) FinishClose(ch);
}

}  // namespace tavrin::rtc
