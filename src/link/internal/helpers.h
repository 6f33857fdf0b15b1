// Helpers shared by the link's own files.
#pragma once
#ifndef WSDRIVER_LINK_INTERNAL
#error "link/internal/ headers belong to the link library and its tests"
#endif

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "common/context.h"
#include "link/internal/link_client.h"

namespace managerlink {

inline constexpr const char* kClosingText = "grpc: the client connection is closing";
inline constexpr const char* kNoConnText = "grpc: no connection to the driver manager";
inline constexpr const char* kUndecodableText =
    "rpc error: code = Internal desc = grpc: failed to unmarshal the received message";
// How long Stop gives running request handlers to answer, and the streams to end their sending side.
inline constexpr std::chrono::milliseconds kStopAnswerWait{300};
// How long a stream whose read failed waits for the manager's status before cancelling the call.
inline constexpr std::chrono::milliseconds kFinishWait{1000};

// Sleeps `d` or until `ctx` is cancelled; false when cancelled.
bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d);

// Ties one call to a connection and a request context: the context's deadline becomes the call's,
// cancelling the context or closing the connection cancels the call.
class CallGuard {
 public:
  CallGuard(Conn& conn, grpc::ClientContext& cc, const Context& ctx);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Conn& conn_;
  grpc::ClientContext& cc_;
  bool ok_ = false;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace managerlink
