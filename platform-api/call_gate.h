// The calls of one gateway connection, so that closing the gateway client
// ends them: a call started after Close fails, a call running at Close is
// cancelled. The gate sees the calls through a client interceptor that the
// dial installs on the connection; it adds nothing to a call (no metadata,
// no options) and changes nothing of a call made before Close.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <mutex>
#include <unordered_set>

namespace platform_api {

class CallGate : public std::enable_shared_from_this<CallGate> {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // The interceptor factory to build the connection with; it keeps the gate
  // alive for as long as the connection needs it.
  std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> InterceptorFactory();

  // From now on every call on the connection fails with CANCELLED before
  // anything of it is sent; every call still running (a unary call waiting
  // for its reply, a stream not yet finished) is cancelled. Idempotent.
  //
  // A call's context must not be destroyed while Close runs: a gateway
  // client is closed after its last call, as its contract asks.
  void Close();

  bool closed() const;

 private:
  // One call between its start and its status; `call` is cleared under `mu`
  // when the call ends, so Close never reaches a context that has gone.
  // Recursive: cancelling a call may finish it on the cancelling thread.
  struct Running {
    std::recursive_mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  class Interceptor;
  class Factory;

  // Notes a call that starts; false once the gate is closed.
  bool Enter(const std::shared_ptr<Running>& running);
  void Leave(const std::shared_ptr<Running>& running);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<Running>> running_;
};

}  // namespace platform_api
