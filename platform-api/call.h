// Making platform calls under a base::Context, and their errors as base::Status.
//
//   grpc::ClientContext call;
//   platform_api::CallScope scope(ctx, &call);  // before the call starts
//   grpc::Status st = gateway->Users->QueryUserInfo(&call, id, &info);
//   if (!st.ok()) return platform_api::FromGrpcStatus(st);
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/status.h"

namespace platform_api {

// Ties one call to a context: the call takes the context's deadline, and is
// cancelled when the context ends while it runs. Adds no metadata and no
// other call options. Create it before the call starts and keep it until the
// call has returned; it must not outlive `call`.
class CallScope {
 public:
  CallScope(const base::Context& ctx, grpc::ClientContext* call);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  // Shared with the cancel callback, which may still be running on another
  // thread while this scope ends.
  struct Target {
    std::mutex mu;
    grpc::ClientContext* call;
  };

  base::Context ctx_;
  std::shared_ptr<Target> target_;
  base::Context::CallbackId callback_ = 0;
};

// The status of a failed call as an error, with the text of the gRPC status
// as platform clients print it: "rpc error: code = NotFound desc = <message>".
// The kind follows the code (NotFound -> kNotFound, Cancelled -> kCancelled,
// DeadlineExceeded -> kDeadline, Unavailable -> kIO, ...). Ok stays ok.
base::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace platform_api
