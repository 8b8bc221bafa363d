#include "platform-api/call_gate.h"

#include <grpcpp/client_context.h>

#include <utility>
#include <vector>

namespace platform_api {

using grpc::experimental::InterceptionHookPoints;

// Lives as long as its call: created by the factory when the call is made,
// destroyed with the call's context.
class CallGate::Interceptor final : public grpc::experimental::Interceptor {
 public:
  Interceptor(std::shared_ptr<CallGate> gate, grpc::ClientContext* call)
      : gate_(std::move(gate)), running_(std::make_shared<Running>()) {
    running_->call = call;
    refused_ = !gate_->Enter(running_);
  }
  ~Interceptor() override { End(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) &&
        (refused_ || gate_->closed())) {
      // Cancelled before its first message leaves: the call ends with
      // CANCELLED and the gateway never sees it.
      Cancel();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) End();
    methods->Proceed();
  }

 private:
  void Cancel() {
    std::lock_guard<std::recursive_mutex> lock(running_->mu);
    if (running_->call != nullptr) running_->call->TryCancel();
  }
  void End() {
    {
      std::lock_guard<std::recursive_mutex> lock(running_->mu);
      if (running_->call == nullptr) return;
      running_->call = nullptr;
    }
    gate_->Leave(running_);
  }

  const std::shared_ptr<CallGate> gate_;
  const std::shared_ptr<Running> running_;
  bool refused_ = false;
};

class CallGate::Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit Factory(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new Interceptor(gate_, info->client_context());
  }

 private:
  const std::shared_ptr<CallGate> gate_;
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
CallGate::InterceptorFactory() {
  return std::make_unique<Factory>(shared_from_this());
}

bool CallGate::Enter(const std::shared_ptr<Running>& running) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  running_.insert(running);
  return true;
}

void CallGate::Leave(const std::shared_ptr<Running>& running) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(running);
}

bool CallGate::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void CallGate::Close() {
  std::vector<std::shared_ptr<Running>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    running.assign(running_.begin(), running_.end());
  }
  // Outside the gate's lock: a call that ends while it is cancelled leaves
  // the gate on this thread.
  for (const std::shared_ptr<Running>& r : running) {
    std::lock_guard<std::recursive_mutex> lock(r->mu);
    if (r->call != nullptr) r->call->TryCancel();
  }
}

}  // namespace platform_api
