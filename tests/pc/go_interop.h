// The fixture of the interop tests against the Go test peer: our connection, the Go peer, and
// the exchanges and candidate trickling between them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/pc/pc_test_support.h"
#include "tests/support/go_peer.h"

namespace tavrin::rtc::testing {

using namespace std::chrono_literals;
using tavrin::testing::GoPeer;
using tavrin::testing::Json;
using tavrin::testing::Millis;
using tavrin::testing::PayloadHash;

// The limit for each single wait, not for a whole test.
inline constexpr tavrin::testing::Millis kTimeout(20000);

// Optional fields are written only when they are set, so the Go side can tell a missing sdpMid
// from an empty one. FromJson keeps the same distinction on the way back.
inline tavrin::testing::Json ToJson(const IceCandidateInit& c) {
  Json j{{"candidate", c.candidate}};
  if (c.sdp_mid) j["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) j["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) j["usernameFragment"] = *c.username_fragment;
  return j;
}

inline IceCandidateInit FromJson(const tavrin::testing::Json& j) {
  IceCandidateInit c;
  c.candidate = j.value("candidate", "");
  if (j.contains("sdpMid")) c.sdp_mid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex")) c.sdp_mline_index = j["sdpMLineIndex"].get<uint16_t>();
  if (j.contains("usernameFragment"))
    c.username_fragment = j["usernameFragment"].get<std::string>();
  return c;
}

// Tests act on our side directly through `us_` and on the Go side through named calls on `go_`.
// The usual course is to add channels or tracks, call Connect, and then exchange messages;
// Exchange alone serves later renegotiations and ICE restarts.
class GoInterop : public ::testing::Test {
 protected:
  GoInterop() = default;
  // A fixture whose peer connection has `interceptors`, with the Go peer made from
  // `go_config` (see its init command).
  GoInterop(Settings settings, std::shared_ptr<const interceptor::Registry> interceptors,
            tavrin::testing::Json go_config)
      : us_(std::move(settings), {}, std::move(interceptors)), go_config_(std::move(go_config)) {}

  // When the start fails, `go_` stays null and gtest skips the test body but still runs TearDown,
  // which is why TearDown checks the pointer.
  void SetUp() override {
    auto go = GoPeer::StartWithPeer(go_config_);
    ASSERT_TRUE(go) << go.error().message();
    go_ = std::move(*go);
  }
  void TearDown() override {
    us_.pc().Close();
    if (go_) go_->Stop();
  }

  // Moves the candidates of both sides across once.
  void Trickle() {
    // A candidate that is refused is recorded as a failure without stopping the loop, so the
    // remaining ones still cross. Connect gets here only after Exchange, when both sides have
    // their remote descriptions.
    for (const auto& c : us_.TakeCandidates()) {
      auto r = go_->Call("addCandidate", {{"candidate", ToJson(c)}});
      EXPECT_TRUE(r) << r.error().message();
    }
    for (auto& ev : go_->TakeEvents("candidate")) {
      auto err = us_.pc().AddIceCandidate(FromJson(ev["candidate"]));
      EXPECT_FALSE(err) << err.message();
    }
  }

  ::testing::AssertionResult TrickleUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // The condition is checked before the time, so one that already holds succeeds without any
    // trickling. It is called once per round, about every 5 ms, and may itself consume events, as
    // the one in Connect does.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "not done in time";
      }
      Trickle();
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionSuccess();
  }

  // One exchange; `munge` may change the answer before it reaches the offerer.
  ::testing::AssertionResult Exchange(bool we_offer, bool ice_restart = false,
                                      const std::function<void(std::string&)>& munge = {}) {
    // In both directions a side applies its own description before the other side receives it, and
    // the first step that fails ends the exchange with its message.
    if (we_offer) {
      auto offer = us_.pc().CreateOffer({ice_restart});
      if (!offer) return ::testing::AssertionFailure() << offer.error().message();
      if (auto e = us_.pc().SetLocalDescription(*offer)) return Fail(e);
      auto r = go_->Call("setRemote", {{"type", "offer"}, {"sdp", offer->sdp}});
      if (!r) return Fail(r.error());
      auto answer = go_->Call("createAnswer", {{"setLocal", true}});
      if (!answer) return Fail(answer.error());
      std::string sdp = (*answer)["sdp"];
      if (munge) munge(sdp);
      if (auto e = us_.pc().SetRemoteDescription({SdpType::kAnswer, sdp})) return Fail(e);
    } else {
      // Either call replies with an offer whose "sdp" is used in the same way below.
      auto offer =
          ice_restart ? go_->Call("restartIce") : go_->Call("createOffer", {{"setLocal", true}});
      if (!offer) return Fail(offer.error());
      if (auto e = us_.pc().SetRemoteDescription({SdpType::kOffer, (*offer)["sdp"]})) {
        return Fail(e);
      }
      auto answer = us_.pc().CreateAnswer();
      if (!answer) return Fail(answer.error());
      if (auto e = us_.pc().SetLocalDescription(*answer)) return Fail(e);
      // `munge` works on a copy taken after our local description is set, so only the Go peer sees
      // the change. WrongFingerprintIsRefused uses the other branch, where the Go peer's answer is
      // altered before we apply it.
      std::string sdp = answer->sdp;
      if (munge) munge(sdp);
      auto r = go_->Call("setRemote", {{"type", "answer"}, {"sdp", sdp}});
      if (!r) return Fail(r.error());
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Connect(bool we_offer) {
    // Drops state events left from before, so that an old "connected" cannot count for this
    // exchange.
    go_->TakeEvents("connectionState");
    auto r = Exchange(we_offer);
    if (!r) return r;
    // Kept outside the lambda because the two sides may connect in different rounds: the Go peer's
    // event can be taken in one round and our side become connected several rounds later.
    bool go_connected = false;
    return TrickleUntil([&] {
      for (auto& ev : go_->TakeEvents("connectionState")) {
        if (ev.value("state", "") == "connected") go_connected = true;
      }
      return go_connected && us_.IsConnected();
    });
  }

  static ::testing::AssertionResult Fail(const Error& e) {
    return ::testing::AssertionFailure() << e.message();
  }

  // Waits for the Go peer's next message on `label` and compares it with `want`.
  ::testing::AssertionResult GoReceived(const std::string& label, const Received& want) {
    auto ev = go_->WaitEvent("message", kTimeout,
                             [&](const Json& e) { return e.value("label", "") == label; });
    if (!ev) return Fail(ev.error());
    // `binary` and `is_string` are opposites, so equal values mean the wrong type: a text message
    // must arrive with binary false and is_string true. The content is compared by length and
    // hash, as the event is not expected to carry the payload itself.
    if ((*ev)["binary"].get<bool>() == want.is_string ||
        (*ev)["len"].get<size_t>() != want.data.size() ||
        (*ev)["hash"].get<std::string>() != PayloadHash(want.data)) {
      return ::testing::AssertionFailure() << "the Go peer got " << ev->dump().substr(0, 200)
                                           << " for a message of " << want.data.size() << " bytes";
    }
    return ::testing::AssertionSuccess();
  }

  Error GoSend(const std::string& label, const Received& m) {
    Json args{{"label", label}};
    if (m.is_string) {
      args["text"] = m.data;
    } else {
      // Binary data can hold bytes that are not valid in a JSON string, so it travels as base64.
      args["base64"] = tavrin::testing::Base64Encode(m.data);
    }
    auto r = go_->Call("send", args);
    return r ? Error() : r.error();
  }

  RecordedPeer us_;
  tavrin::testing::Json go_config_ = tavrin::testing::Json::object();
  // Null until SetUp succeeds. As the last member it is destroyed first, before our own
  // connection.
  std::unique_ptr<GoPeer> go_;
};

}  // namespace tavrin::rtc::testing
