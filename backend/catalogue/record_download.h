// The download of one record's file (GET /repos/:id/repoisos/:isoId/download)
// below the handler: the repository and the record named by the request,
// the file examined and opened at once, and the record's missing flag set to
// what was found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/step_outcome.h"
#include "fs/beneath_root.h"
#include "models/repoiso.h"
#include "repository/registry.h"

namespace catalogue {

// Why a download stopped, in the order the steps run.
enum class DownloadStep {
  kRepoLookup,    // the registry row (cause kNotFound when there is none)
  kOpenDB,        // the repository database could not be opened
  kRecordLookup,  // the record (cause kNotFound when there is none)
  kResolvePath,   // the record's path does not resolve within the root
  kStorageRoot,   // the repository's storage root
  kOpenFile,      // the file could not be examined or opened
  kFileAbsent,    // nothing at the path (cause: flagging the record missing failed, else ok)
  kNotFile,       // no regular file at the path (`directory`; cause as for kFileAbsent)
  kClearMissing,  // clearing the record's missing flag failed
};

struct DownloadDetail {
  bool directory = false;  // kNotFile: a directory, not a FIFO, device or socket
};

// The file to serve, opened, with the record it belongs to, or the failure.
struct RecordDownload {
  std::optional<base::StepFailure<DownloadStep, DownloadDetail>> failure;
  models::RepoISO record;
  std::string abs_path;  // the record's file
  fs::OpenedFile opened;
};

// Looks up the repository `repo_text` and its record `iso_text` (id texts;
// one that is no unsigned decimal key names nothing), examines and opens the
// record's file in one step, so that the descriptor checked is the one
// served, and stores whether the file is missing.
RecordDownload OpenRecordDownload(repository::Registry& registry, std::string_view repo_text,
                                  std::string_view iso_text);

}  // namespace catalogue
