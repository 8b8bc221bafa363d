/*
 * CallScope ties a gRPC client call to a base::Context. The constructor gives the call the
 * context's remaining time as its deadline and registers a cancel callback. The callback reaches
 * the call only through a shared Target guarded by a mutex. The destructor unregisters the
 * callback and clears that pointer, so a late callback touches nothing. FromGrpcStatus turns a
 * failed gRPC status into a base::Status, taking the kind from kindOf and the text from codeName.
 */
#include "platform-api/call.h"

#include <chrono>
#include <string>

namespace platform_api {

CallScope::CallScope(const base::Context& ctx, grpc::ClientContext* call)
    : ctx_(ctx), target_(std::make_shared<Target>()) {
  target_->call = call;
  if (const auto deadline = ctx_.Deadline()) {
    // The context's deadline is on its own clock, so only the time left carries over onto
    // system_clock; a deadline already passed gives a negative span and so a call deadline in the
    // past.
    const auto left = *deadline - base::Context::Clock::now();
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // Runs at once when the context has already ended: the call then fails
  // with CANCELLED as soon as it starts.
  callback_ = ctx_.OnCancel([target = target_] {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->call != nullptr) target->call->TryCancel();
  });
}

CallScope::~CallScope() {
  // Unregistering first stops new callbacks; clearing the pointer under the lock afterwards makes
  // a callback already running elsewhere see null instead of a context about to go.
  ctx_.RemoveOnCancel(callback_);
  std::lock_guard<std::mutex> lock(target_->mu);
  target_->call = nullptr;
}

namespace {

// Any code not listed yields null, which FromGrpcStatus prints as a number.
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return nullptr;
  }
}

// Codes without a kind of their own, such as UNKNOWN, ABORTED or RESOURCE_EXHAUSTED, fall to
// kInternal.
base::ErrorKind kindOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
      return base::ErrorKind::kNotFound;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE:
      return base::ErrorKind::kInvalid;
    case grpc::StatusCode::ALREADY_EXISTS:
      return base::ErrorKind::kConflict;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return base::ErrorKind::kPermission;
    case grpc::StatusCode::UNAVAILABLE:
      return base::ErrorKind::kIO;
    case grpc::StatusCode::CANCELLED:
      return base::ErrorKind::kCancelled;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return base::ErrorKind::kDeadline;
    default:
      return base::ErrorKind::kInternal;
  }
}

}  // namespace

base::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return base::Status::Ok();
  const char* name = codeName(status.error_code());
  // An unnamed code, say 42, is written "Code(42)".
  const std::string code =
      name != nullptr ? name
                      : "Code(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  return base::Status(kindOf(status.error_code()),
                      "rpc error: code = " + code + " desc = " + status.error_message());
}

}  // namespace platform_api
