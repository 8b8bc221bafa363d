// RepoISO: one catalogue record of a repository database (table "repoisos").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"

namespace models {

// SizeBytes of a record whose file has not been measured yet.
inline constexpr int64_t UnknownRepoISOSizeBytes = -1;

struct RepoISO {
  uint64_t ID = 0;             // record key; the :isoId of the catalogue endpoints
  std::string UUID;            // identifier text (legacy copies keep the legacy one)
  std::string FileName;        // base name of the file (JSON "filename")
  std::string Path;            // relative to the repository root, "/"-separated (indexed)
  std::string MountPath;       // legacy mount directory (JSON "mountpath")
  bool IsMissing = false;      // file not found at Path at the last check (indexed)
  bool IsOS = false;           // classified as an operating-system image
  bool IsEntertament = false;  // classified as an entertainment image
  std::string MD5;             // 32 lower-case hex digits, or empty while not computed
  int64_t SizeBytes = 0;       // bytes; an insert turns 0 into -1 (UnknownRepoISOSizeBytes)
  std::string Tags;            // comma-separated, as ExtractTagsFromFileName makes them
  bool IsMounted = false;      // legacy mounted flag (JSON "ismounted")
  // The token of the journalled transfer that wrote this row
  // (records/operation_intent.h), so that start-up recovery finds the rows
  // it wrote and no other; empty for rows no transfer wrote. Kept out of
  // JSON replies.
  std::string IntentToken;

  static const char* TableName();  // "repoisos"
  static const std::vector<base::FieldDesc<RepoISO>>& Fields();
};

}  // namespace models
