/*
 * Builds a chain of stages from the registered factories, then passes each call along it: bindings
 * fold a reader or writer through the stages, while unbinding and closing visit them in that same
 * order.
 */
#include "rtc/interceptor/chain.h"

namespace tavrin::rtc::interceptor {

RTCPReaderPtr Chain::BindRTCPReader(RTCPReaderPtr reader) {
  // With stages A then B, reader r comes back as B(A(r)); an empty chain returns r itself.
  for (auto& s : stages_) reader = s->BindRTCPReader(std::move(reader));
  return reader;
}

RTCPWriterPtr Chain::BindRTCPWriter(RTCPWriterPtr writer) {
  for (auto& s : stages_) writer = s->BindRTCPWriter(std::move(writer));
  return writer;
}

RTPWriterPtr Chain::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  for (auto& s : stages_) writer = s->BindLocalStream(info, std::move(writer));
  return writer;
}

void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindLocalStream(info);
}

RTPReaderPtr Chain::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  for (auto& s : stages_) reader = s->BindRemoteStream(info, std::move(reader));
  return reader;
}

void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindRemoteStream(info);
}

Error Chain::Close() {
  // A concurrent second caller waits here until the first pass ends, then gets the same stored
  // error.
  std::call_once(closed_, [this] {
    for (auto& s : stages_) {
      Error err = s->Close();
      // A failed stage does not end the loop, so the later ones still close.
      if (err && !close_error_) close_error_ = err;
    }
  });
  return close_error_;
}

Result<std::shared_ptr<Chain>> Registry::Build(const std::string& id) const {
  return Build(id, ConnectionContext{});
}

Result<std::shared_ptr<Chain>> Registry::Build(const std::string& id,
                                               const ConnectionContext& context) const {
  std::vector<InterceptorPtr> stages;
  stages.reserve(factories_.size());
  for (const auto& f : factories_) {
    auto made = f->NewInterceptorFor(id, context);
    if (!made.ok()) {
      // Errors from these closes are dropped; the caller gets the one that stopped the build.
      for (auto& s : stages) s->Close();
      return made.error();
    }
    stages.push_back(std::move(made).value());
  }
  return std::make_shared<Chain>(std::move(stages));
}

}  // namespace tavrin::rtc::interceptor
