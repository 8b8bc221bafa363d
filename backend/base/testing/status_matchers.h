// Test helper: gMock matchers for base::Status and base::StatusOr<T>.
//   EXPECT_THAT(Save(), IsOk());
//   EXPECT_THAT(Open(path), StatusIs(base::ErrorKind::kNotFound));
//   EXPECT_THAT(Count(), IsOkAndHolds(3));
//   EXPECT_THAT(Names(), IsOkAndHolds(ElementsAre("a", "b")));
// A failure prints the kind and the message of the error it met.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/status.h"

namespace base {

// The name of the kind as written in code ("kNotFound").
inline const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOk:
      return "kOk";
    case ErrorKind::kNotFound:
      return "kNotFound";
    case ErrorKind::kInvalid:
      return "kInvalid";
    case ErrorKind::kConflict:
      return "kConflict";
    case ErrorKind::kPermission:
      return "kPermission";
    case ErrorKind::kIO:
      return "kIO";
    case ErrorKind::kDatabase:
      return "kDatabase";
    case ErrorKind::kCancelled:
      return "kCancelled";
    case ErrorKind::kDeadline:
      return "kDeadline";
    case ErrorKind::kInternal:
      return "kInternal";
  }
  return "unknown kind";
}

// How gtest prints these values in a failure (found by argument lookup).
inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << ErrorKindName(kind); }
inline void PrintTo(const Status& status, std::ostream* os) {
  if (status.ok()) {
    *os << "ok";
    return;
  }
  *os << ErrorKindName(status.kind()) << ": \"" << status.message() << "\"";
}
template <typename T>
void PrintTo(const StatusOr<T>& value, std::ostream* os) {
  if (!value.ok()) {
    PrintTo(value.status(), os);
    return;
  }
  *os << "ok holding " << ::testing::PrintToString(*value);
}

namespace testing {
namespace internal {

inline const Status& StatusOf(const Status& status) { return status; }
template <typename T>
const Status& StatusOf(const StatusOr<T>& value) {
  return value.status();
}

// Matches a Status or StatusOr whose kind matches `kind`.
template <typename KindMatcher>
class StatusIsMatcher {
 public:
  explicit StatusIsMatcher(KindMatcher kind) : kind_(std::move(kind)) {}

  template <typename StatusLike>
  operator ::testing::Matcher<StatusLike>() const {  // NOLINT: implicit by design
    return ::testing::Matcher<StatusLike>(new Impl<StatusLike>(kind_));
  }

 private:
  template <typename StatusLike>
  class Impl : public ::testing::MatcherInterface<StatusLike> {
   public:
    explicit Impl(const KindMatcher& kind) : kind_(::testing::SafeMatcherCast<ErrorKind>(kind)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "has a kind that ";
      kind_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "has a kind that ";
      kind_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(StatusLike actual,
                         ::testing::MatchResultListener* listener) const override {
      const Status& status = StatusOf(actual);
      *listener << "which is " << ::testing::PrintToString(status);
      return kind_.Matches(status.kind());
    }

   private:
    ::testing::Matcher<ErrorKind> kind_;
  };

  KindMatcher kind_;
};

// Matches an ok StatusOr whose value matches `value`.
template <typename ValueMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(ValueMatcher value) : value_(std::move(value)) {}

  template <typename StatusOrLike>
  operator ::testing::Matcher<StatusOrLike>() const {  // NOLINT: implicit by design
    using Value = std::decay_t<decltype(*std::declval<const StatusOrLike&>())>;
    return ::testing::Matcher<StatusOrLike>(new Impl<StatusOrLike, Value>(value_));
  }

 private:
  template <typename StatusOrLike, typename Value>
  class Impl : public ::testing::MatcherInterface<StatusOrLike> {
   public:
    explicit Impl(const ValueMatcher& value)
        : value_(::testing::SafeMatcherCast<const Value&>(value)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "is ok and holds a value that ";
      value_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is not ok, or holds a value that ";
      value_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(StatusOrLike actual,
                         ::testing::MatchResultListener* listener) const override {
      if (!actual.ok()) {
        *listener << "which is " << ::testing::PrintToString(actual.status());
        return false;
      }
      ::testing::StringMatchResultListener value_why;
      const bool matched = value_.MatchAndExplain(*actual, &value_why);
      *listener << "which holds " << ::testing::PrintToString(*actual);
      if (!value_why.str().empty()) *listener << ", " << value_why.str();
      return matched;
    }

   private:
    ::testing::Matcher<const Value&> value_;
  };

  ValueMatcher value_;
};

}  // namespace internal

// Matches an ok Status, or a StatusOr that holds a value.
MATCHER(IsOk, negation ? "is not ok" : "is ok") {
  const ::base::Status& status = internal::StatusOf(arg);
  if (!status.ok()) *result_listener << "which is " << ::testing::PrintToString(status);
  return status.ok();
}

// Matches a Status or StatusOr whose kind is `kind` (an ErrorKind or a
// matcher of one).
template <typename KindMatcher>
internal::StatusIsMatcher<KindMatcher> StatusIs(KindMatcher kind) {
  return internal::StatusIsMatcher<KindMatcher>(std::move(kind));
}

// Matches an ok StatusOr whose value matches `value` (a value or a matcher).
template <typename ValueMatcher>
internal::IsOkAndHoldsMatcher<ValueMatcher> IsOkAndHolds(ValueMatcher value) {
  return internal::IsOkAndHoldsMatcher<ValueMatcher>(std::move(value));
}

}  // namespace testing
}  // namespace base
