// Error values: every fallible operation returns Status or StatusOr<T>.
//
// A Status carries a kind (so callers several layers up can ask "is this not
// found?") and a lower-case message. Wrap() puts "stage: " in front of the
// message and keeps the kind of the cause, and its detail.
//
// A layer that needs its callers to tell some errors of one kind apart (the
// repository's "path out of root" among its kInvalid errors) defines an
// ErrorDetail for each and attaches it (WithDetail); callers ask HasDetail,
// never the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind {
  kOk = 0,
  kNotFound,    // the database layer's "record not found", a missing file
  kInvalid,     // bad input, a value that breaks a rule
  kConflict,    // something already exists or is bound elsewhere
  kPermission,  // refused by a switch or an access right
  kIO,          // file-system or network failure
  kDatabase,    // SQLite failure other than not found
  kCancelled,   // the caller's context ended
  kDeadline,    // a time limit ran out
  kInternal,    // anything else
};

// A named refinement of an error kind, told apart by its address: define
// each one once, as a constant of the layer that makes the error.
struct ErrorDetail {
  const char* name;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  Status(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return kind_ == ErrorKind::kOk; }
  ErrorKind kind() const { return kind_; }
  // The error text ("%v" of the error); empty for ok.
  const std::string& message() const { return message_; }
  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  // Whether the error carries `detail` (never true for ok).
  bool HasDetail(const ErrorDetail& detail) const { return detail_ == &detail; }

  // The same error carrying `detail`; ok stays ok.
  Status WithDetail(const ErrorDetail& detail) const {
    Status out = *this;
    if (!ok()) out.detail_ = &detail;
    return out;
  }

  // "stage: cause", keeping the cause's kind and detail. Wrapping ok gives ok.
  Status Wrap(std::string_view stage) const {
    if (ok()) return *this;
    Status out(kind_, std::string(stage) + ": " + message_);
    out.detail_ = detail_;
    return out;
  }

 private:
  ErrorKind kind_ = ErrorKind::kOk;
  std::string message_;
  const ErrorDetail* detail_ = nullptr;
};

inline Status NotFoundError(std::string m) { return Status(ErrorKind::kNotFound, std::move(m)); }
inline Status InvalidError(std::string m) { return Status(ErrorKind::kInvalid, std::move(m)); }
inline Status ConflictError(std::string m) { return Status(ErrorKind::kConflict, std::move(m)); }
inline Status PermissionError(std::string m) {
  return Status(ErrorKind::kPermission, std::move(m));
}
inline Status IOError(std::string m) { return Status(ErrorKind::kIO, std::move(m)); }
inline Status DatabaseError(std::string m) { return Status(ErrorKind::kDatabase, std::move(m)); }
inline Status CancelledError(std::string m) { return Status(ErrorKind::kCancelled, std::move(m)); }
inline Status DeadlineError(std::string m) { return Status(ErrorKind::kDeadline, std::move(m)); }
inline Status InternalError(std::string m) { return Status(ErrorKind::kInternal, std::move(m)); }

// Either a value or a non-ok Status.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  StatusOr(Status status) : v_(std::move(status)) {  // NOLINT: implicit by design
    if (std::get<Status>(v_).ok()) v_ = Status(ErrorKind::kInternal, "ok status without value");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace base

// Early return of a failed Status (or the status of a failed StatusOr).
#define DS_CONCAT_INNER(a, b) a##b
#define DS_CONCAT(a, b) DS_CONCAT_INNER(a, b)
#define RETURN_IF_ERROR(expr)                \
  do {                                       \
    ::base::Status ds_status_ = (expr);      \
    if (!ds_status_.ok()) return ds_status_; \
  } while (0)
// ASSIGN_OR_RETURN(auto x, F()) declares x from a StatusOr or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(DS_CONCAT(ds_or_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.status();         \
  lhs = std::move(tmp).value()
