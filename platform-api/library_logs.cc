#include "platform-api/library_logs.h"

#include <absl/base/internal/raw_logging.h>
#include <absl/base/log_severity.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <cstdio>
#include <string>

namespace platform_api {
namespace {

// gRPC logs through gpr_log; it has no fatal level (an assertion logs an
// error line and aborts), so everything goes.
void dropGrpcLine(gpr_log_func_args*) {}

void protobufLine(google::protobuf::LogLevel level, const char* filename, int line,
                  const std::string& message) {
  if (level != google::protobuf::LOGLEVEL_FATAL) return;
  std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", filename, line, message.c_str());
}

// Returning false keeps abseil from writing the line; a FATAL line is kept.
bool abseilLine(absl::LogSeverity severity, const char*, int, char**, int*) {
  return severity == absl::LogSeverity::kFatal;
}

}  // namespace

void DiscardLibraryLogs() {
  gpr_set_log_function(dropGrpcLine);
  google::protobuf::SetLogHandler(protobufLine);
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(abseilLine);
}

}  // namespace platform_api
