// Two SCTP associations connected back to back, with recorders for what their channels report.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/sctp/sctp_transport.h"
#include "tests/dtls/support/memory_pipe.h"
#include "tests/dtls/support/wait.h"

namespace tavrin::rtc::testing {

// The bytes are copied out of the callback's span so that tests can read them after the callback
// has returned.
struct Message {
  std::string data;
  bool is_string;
};

// What one channel reported.
struct ChannelLog {
  std::shared_ptr<DataChannel> channel;
  int opens = 0;
  int closes = 0;
  int low_events = 0;
  std::vector<Message> messages;
};

// Callbacks fill this through the waiter while the test runs, so a test that reads it directly
// should hold mutex().
struct PeerLog {
  std::shared_ptr<SctpTransport> sctp;
  std::vector<SctpState> states;
  // Channels with the same label on one peer share a log. Map nodes do not move on insertion,
  // which lets the handlers keep a plain pointer to their entry.
  std::map<std::string, ChannelLog> channels;  // by label
  std::vector<std::string> announced;          // labels of channels the peer opened
};

class SctpPair {
 public:
  SctpPair() = default;
  // The callbacks use waiter_, which is destroyed before a_ and b_, so the transports are closed
  // while all members still exist.
  ~SctpPair() { Close(); }

  // Connects two associations over `a` and `b`; a plays the DTLS client.
  void Connect(std::shared_ptr<PacketTransport> a, std::shared_ptr<PacketTransport> b,
               SctpConfig ca = {}, SctpConfig cb = {}) {
    ca.dtls_role = DtlsRole::kClient;
    cb.dtls_role = DtlsRole::kServer;
    Make(a_, std::move(a), ca);
    Make(b_, std::move(b), cb);
  }

  // Connect must have made both transports. A failed ASSERT leaves only this helper, not the
  // calling test.
  void Start() {
    ASSERT_FALSE(a_.sctp->Start());
    ASSERT_FALSE(b_.sctp->Start());
  }

  bool WaitConnected() {
    return waiter_.WaitFor(
        [&] { return Has(a_, SctpState::kConnected) && Has(b_, SctpState::kConnected); });
  }

  // Makes a channel on `peer` and records its events.
  std::shared_ptr<DataChannel> Create(PeerLog& peer, const std::string& label,
                                      DataChannelInit init = {}) {
    auto ch = peer.sctp->CreateDataChannel(label, init);
    EXPECT_TRUE(ch.ok()) << ch.error().message();
    if (!ch.ok()) return nullptr;
    Record(peer, *ch);
    return *ch;
  }

  void Record(PeerLog& peer, std::shared_ptr<DataChannel> ch) {
    ChannelLog* log;
    {
      // Inserting into the map needs the lock, but it is released before the handlers are
      // installed because they go through the same waiter.
      std::lock_guard lock(waiter_.mutex());
      log = &peer.channels[ch->label()];
      log->channel = ch;
      // The channel may have opened before a handler could see it. Setting 1 here and in the
      // handler, instead of counting, gives the same result if both happen.
      if (ch->ready_state() == DataChannelState::kOpen) log->opens = 1;
    }
    ch->SetOnOpen([this, log] { waiter_.Update([&] { log->opens = 1; }); });
    ch->SetOnClose([this, log] { waiter_.Update([&] { ++log->closes; }); });
    ch->SetOnBufferedAmountLow([this, log] { waiter_.Update([&] { ++log->low_events; }); });
    ch->SetOnMessage([this, log](std::span<const uint8_t> data, bool is_string) {
      waiter_.Update([&] {
        log->messages.push_back({std::string(data.begin(), data.end()), is_string});
      });
    });
  }

  bool WaitFor(const std::function<bool()>& pred) { return waiter_.WaitFor(pred); }
  std::mutex& mutex() { return waiter_.mutex(); }

  void Close() {
    if (a_.sctp) a_.sctp->Close();
    if (b_.sctp) b_.sctp->Close();
  }

  PeerLog a_, b_;

 private:
  // Searches the whole history, so a state that has already been left still counts.
  static bool Has(const PeerLog& p, SctpState s) {
    return std::find(p.states.begin(), p.states.end(), s) != p.states.end();
  }

  // The callbacks hold a reference to the peer, so it must be a_ or b_ of this object. They are
  // set before Start so that early states are recorded too.
  void Make(PeerLog& peer, std::shared_ptr<PacketTransport> lower, SctpConfig config) {
    auto t = SctpTransport::Create(std::move(lower), std::move(config));
    ASSERT_TRUE(t.ok()) << t.error().message();
    peer.sctp = *t;
    peer.sctp->SetStateCallback(
        [this, &peer](SctpState s) { waiter_.Update([&] { peer.states.push_back(s); }); });
    peer.sctp->SetOnDataChannel([this, &peer](std::shared_ptr<DataChannel> ch) {
      // Handlers are installed inside the callback, before any message of the channel arrives.
      Record(peer, ch);
      // The label is announced after Record, so a test that waits for it finds the channel already
      // in the map.
      waiter_.Update([&] { peer.announced.push_back(ch->label()); });
    });
  }

  Waiter waiter_;
};

// The step of 31 is 5 modulo 26, so all 26 letters appear before the pattern repeats. With seed 0
// it starts a, f, k, and another seed shifts the start.
inline std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 31 + static_cast<size_t>(seed)) % 26);
  return s;
}

}  // namespace tavrin::rtc::testing
