// The chain of one peer connection and the registry of factories that builds it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/interceptor/interceptor.h"

namespace tavrin::rtc::interceptor {

// Stages in registration order. Each binding passes the reader or writer through every stage
// in that order, so each stage wraps what the ones before it built: outgoing packets meet the
// last registered stage first and leave through the first registered; incoming packets pass
// the first registered first.
class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<InterceptorPtr> stages) : stages_(std::move(stages)) {}

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  // Closes every stage once; returns the first error.
  Error Close() override;

  size_t size() const { return stages_.size(); }

 private:
  std::vector<InterceptorPtr> stages_;
  std::once_flag closed_;
  Error close_error_;
};

// Factories in registration order; Build instantiates them for one peer connection.
class Registry {
 public:
  void Add(FactoryPtr factory) { factories_.push_back(std::move(factory)); }
  // Makes one stage per factory, in order. On the first failure, the stages already made are
  // closed and the error is returned.
  Result<std::shared_ptr<Chain>> Build(const std::string& id) const;
  // As Build, handing every factory what the connection lends (NewInterceptorFor).
  Result<std::shared_ptr<Chain>> Build(const std::string& id,
                                       const ConnectionContext& context) const;
  size_t size() const { return factories_.size(); }

 private:
  std::vector<FactoryPtr> factories_;
};

}  // namespace tavrin::rtc::interceptor
