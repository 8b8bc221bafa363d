// The mapper's statement log on standard output: every failed statement (a
// lookup that finds nothing included) and every statement slower than 200 ms,
// one line each:
//   <file>:<line> <error text or "SLOW SQL >= 200ms"> [<ms>ms] [rows:<n>] <sql with args>
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/status.h"
#include "orm/value.h"

namespace orm {

inline constexpr std::chrono::milliseconds kSlowStatementThreshold{200};

// The SQL text with each "?" outside quotes replaced by its argument as
// FormatValueForLog shows it; for the log only, never for execution.
std::string RenderSQLForLog(std::string_view sql, const Args& args);

// Writes the line when `status` failed or `elapsed` exceeds the threshold.
void LogStatement(const std::source_location& caller, const base::Status& status,
                  std::chrono::nanoseconds elapsed, int64_t rows, std::string_view sql,
                  const Args& args);

}  // namespace orm
