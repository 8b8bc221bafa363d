// RepoInfo: the one metadata row (ID 1) of a repository database (table
// "repo_info"); the source of truth for the repository's identity and switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace models {

struct RepoInfo {
  uint64_t ID = 0;             // always 1 (primary key without automatic numbering)
  std::string RepoUUID;        // NOT NULL, unique index
  std::string Name;            // NOT NULL display name
  bool Basic = false;          // basic repository
  bool AddButton = false;      // front-end switch: adding records offered
  bool DeleteButton = false;   // deleting records allowed
  bool AutoNormalize = false;  // relocation by the bound rule book is on
  bool ShowMD5 = false;        // front-end switch: show digests
  bool ShowSize = false;       // front-end switch: show sizes
  bool SingleMove = false;     // moving single records allowed
  int64_t SchemaVersion = 0;   // NOT NULL default 1; an insert turns 0 into 1
  std::string FlagsJSON;       // text of a JSON object; an insert turns "" into "{}"
  base::Time CreatedAt;        // kept by the mapper
  base::Time UpdatedAt;        // kept by the mapper

  static const char* TableName();  // "repo_info"
  static const std::vector<base::FieldDesc<RepoInfo>>& Fields();
};

}  // namespace models
