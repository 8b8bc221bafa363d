// A request member that must tell "key absent" from "key given as null" from
// "key given with a value" (std::optional folds the first two together).
//
//   struct UpdateRepoRequest {
//     json::Presence<std::string> name;
//     ...
//   };
//   if (req.name.given()) ...    // the client sent "name", null or a value
//   if (req.name.has_value()) ...  // the client sent a value
#pragma once

#include <optional>
#include <utility>

namespace json {

template <typename T>
class Presence {
 public:
  using value_type = T;

  Presence() = default;

  bool absent() const { return state_ == State::kAbsent; }
  // The key was in the object, with null or with a value.
  bool given() const { return state_ != State::kAbsent; }
  bool is_null() const { return state_ == State::kNull; }
  bool has_value() const { return state_ == State::kValue; }

  // The given value; a default T unless has_value().
  const T& value() const { return value_; }
  // nullopt when absent or null.
  std::optional<T> as_optional() const {
    return has_value() ? std::optional<T>(value_) : std::nullopt;
  }

  void SetNull() {
    state_ = State::kNull;
    value_ = T();
  }
  void Set(T v) {
    state_ = State::kValue;
    value_ = std::move(v);
  }
  // Marks the value given and returns it for filling in (kept when it was
  // already given, a default T otherwise).
  T& Emplace() {
    if (state_ != State::kValue) value_ = T();
    state_ = State::kValue;
    return value_;
  }

 private:
  enum class State { kAbsent, kNull, kValue };
  State state_ = State::kAbsent;
  T value_{};
};

}  // namespace json
