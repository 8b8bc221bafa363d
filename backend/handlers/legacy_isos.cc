/*
 * Handlers for the legacy ISO table: listing rows, deleting one by id, numbering rows that lack an
 * id, gathering distinct tags, and checking whether a row's stored path still names a file. The
 * file check turns a stored path into ordered candidates with buildISOPathCandidates, then
 * checkISOPathStatus stats them in that order and stops at the first that exists. Deletion parses
 * its id with parseLegacyISOID, the file check with parseUnsignedID.
 */
#include "handlers/legacy_isos.h"

#include <errno.h>
#include <sys/stat.h>

#include <limits>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "database/legacy_rows.h"
#include "fs/file_errors.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "legacy/home_path.h"
#include "legacy/isos.h"
#include "legacy/legacy_list.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMissingID[] = "missing id";
constexpr char kRecordNotFound[] = "iso record not found";
constexpr char kQueryFailed[] = "query iso failed: ";
constexpr char kCheckFileFailed[] = "check file status failed: ";
}  // namespace answers

constexpr char kInvalidIDError[] = "无效的id参数";
constexpr char kDeletedMessage[] = "删除成功";
constexpr char kFileExistsMessage[] = "record file exists";
constexpr char kFileMissingMessage[] = "record file missing; this record can be deleted";

// Line feeds are not among these, so a leading line feed stops the skip.
bool isInlineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<uint64_t> parseLegacyISOID(std::string_view text) {
  size_t i = 0;
  // A carriage return directly before a line feed belongs to the line break.
  while (i < text.size() && isInlineSpace(text[i]) &&
         !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
    ++i;
  }
  // Digits are read until the first other character and the rest is ignored, so " 42x" gives 42.
  bool digits = false;
  bool underscore = false;
  bool overflow = false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore anywhere among the digits rejects the whole id ("1_000" gives none), though
    // the scan goes on past it.
    if (c == '_') {
      underscore = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Flags a step where value * 10 + d would pass the uint64 maximum; the wrapped value is
    // discarded by the check below.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  // No digits, an underscore, overflow or zero give no id; "\r\n5" gives none because that
  // carriage return is not skipped and is not a digit.
  if (!digits || underscore || overflow || value == 0) return std::nullopt;
  return value;
}

std::vector<std::string> buildISOPathCandidates(std::string_view stored_path) {
  const std::string trimmed = base::TrimASCIISpace(stored_path);
  std::vector<std::string> out;
  // An empty or all-space stored path gives no candidates, which checkISOPathStatus answers with a
  // default ISOPathStatus.
  if (trimmed.empty()) return out;
  auto add = [&out](std::string_view candidate) {
    // Each candidate is trimmed and cleaned; an empty or "." result and any repeat of an earlier
    // candidate are dropped, so the first position is kept.
    const std::string cleaned = base::Clean(base::TrimASCIISpace(candidate));
    if (cleaned.empty() || cleaned == ".") return;
    for (const std::string& seen : out) {
      if (seen == cleaned) return;
    }
    out.push_back(cleaned);
  };
  // An absolute path is tried as stored before its GetFullPathFromDBSubPath form; a relative one
  // after it.
  const bool absolute = trimmed.front() == '/';
  if (absolute) add(trimmed);
  add(legacy::GetFullPathFromDBSubPath(trimmed));
  if (!absolute) add(trimmed);
  return out;
}

base::StatusOr<ISOPathStatus> checkISOPathStatus(std::string_view stored_path) {
  std::optional<base::Status> last_failure;
  for (const std::string& candidate : buildISOPathCandidates(stored_path)) {
    struct stat st;
    // stat follows links, so a link to a file counts as existing.
    if (stat(candidate.c_str(), &st) == 0) {
      ISOPathStatus found;
      found.is_directory = S_ISDIR(st.st_mode);
      found.exists = !found.is_directory;
      found.resolved = candidate;
      return found;
    }
    // A missing candidate moves on silently; any other stat error is kept, the latest replacing
    // earlier ones.
    if (errno == ENOENT) continue;
    last_failure = fs::pathError("stat", candidate, errno);
  }
  // An error is returned only when no candidate was found; if every one was simply missing, the
  // default status goes back.
  if (last_failure) return *last_failure;
  return ISOPathStatus{};
}

void GetISOs(web::Context& ctx, const Services& services) {
  base::StatusOr<std::vector<legacy::ISOs>> rows =
      legacy::ListLegacyISOs(services.registry->Main());
  if (!rows.ok()) return ctx.JSONError(500, rows.status().message());
  ctx.JSON(200, json::ToJsonList(*rows));
}

void DeleteISO(web::Context& ctx, const Services& services) {
  const std::optional<uint64_t> id = parseLegacyISOID(ctx.Param("id"));
  // Anything parseLegacyISOID rejects, including 0 and ids with underscores, answers 400 before
  // the database is touched.
  if (!id) return ctx.JSONError(400, kInvalidIDError);
  if (base::Status st = legacy::DeleteLegacyISOsWithID(services.registry->Main(), *id).status();
      !st.ok())
    return ctx.JSONError(500, st.message());
  ctx.JSON(200, json::Map({{"id", *id}, {"message", kDeletedMessage}}));
}

void CheckISOFileStatus(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "CheckISOFileStatus");
  const std::string id_text = base::TrimASCIISpace(ctx.Param("id"));
  // Empty after trimming is 400, but a non-empty id that parseUnsignedID rejects is answered 404,
  // as for an id no record has.
  if (id_text.empty()) return ctx.JSONError(400, answers::kMissingID);
  const std::optional<uint64_t> key = parseUnsignedID(id_text);
  if (!key) return ctx.JSONError(404, answers::kRecordNotFound);
  base::StatusOr<legacy::ISOs> row = legacy::FindLegacyISO(services.registry->Main(), *key);
  if (!row.ok()) {
    if (row.status().IsNotFound()) return ctx.JSONError(404, answers::kRecordNotFound);
    return ctx.JSONError(500, answers::kQueryFailed + row.status().message());
  }

  // The reply and the logs still show the stored path untrimmed.
  base::StatusOr<ISOPathStatus> status = checkISOPathStatus(base::TrimASCIISpace(row->Path));
  if (!status.ok()) {
    base::Log(base::StrFormat("CheckISOFileStatus: stat failed id=%llu path=%s resolved=%s err=%s",
                              static_cast<unsigned long long>(row->ID),
                              base::Quote(row->Path).c_str(), base::Quote("").c_str(),
                              status.status().message().c_str()));
    return ctx.JSONError(500, answers::kCheckFileFailed + status.status().message());
  }
  base::Log(
      base::StrFormat("CheckISOFileStatus: done id=%llu exists=%s isDir=%s path=%s resolved=%s",
                      static_cast<unsigned long long>(row->ID), base::FormatBool(status->exists),
                      base::FormatBool(status->is_directory), base::Quote(row->Path).c_str(),
                      base::Quote(status->resolved).c_str()));
  // can_delete is the negation of exists, so a row whose path names a directory is offered for
  // deletion.
  ctx.JSON(200, json::Map({
                    {"id", row->ID},
                    {"path", row->Path},
                    {"exists", status->exists},
                    {"is_directory", status->is_directory},
                    {"resolved_path", status->resolved},
                    {"can_delete", !status->exists},
                    {"message", status->exists ? kFileExistsMessage : kFileMissingMessage},
                }));
}

void UpdateEmptyID(web::Context& ctx, const Services& services) {
  base::StatusOr<int64_t> updated = database::AssignMissingLegacyIDs(services.registry->Main());
  if (!updated.ok()) return ctx.JSONError(500, updated.status().message());
  ctx.JSON(200, json::Map({{"updated", *updated}}));
}

void QueryAllTags(web::Context& ctx, const Services& services) {
  base::StatusOr<std::vector<legacy::ISOs>> rows =
      legacy::ListLegacyISOs(services.registry->Main());
  if (!rows.ok()) return ctx.JSONError(500, rows.status().message());
  std::set<std::string> seen;
  json::Value tags;  // null until the first tag
  for (const legacy::ISOs& row : *rows) {
    size_t start = 0;
    // The <= lets an empty Tags string or a trailing comma run once more and yield an empty tag,
    // which is then skipped.
    while (start <= row.Tags.size()) {
      size_t end = row.Tags.find(',', start);
      if (end == std::string::npos) end = row.Tags.size();
      std::string tag = base::TrimASCIISpace(std::string_view(row.Tags).substr(start, end - start));
      // Tags keep the order of first appearance across rows: rows "a, b,a" and "b" give ["a","b"].
      if (!tag.empty() && seen.insert(tag).second) tags.push_back(std::move(tag));
      start = end + 1;
    }
  }
  // With no tag in any row the reply is JSON null, not an empty array.
  ctx.JSON(200, tags);
}

}  // namespace handlers
