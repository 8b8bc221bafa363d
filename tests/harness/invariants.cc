/*
 * Checks from outside that the service's roots and catalogue agree with what the test placed.
 * ScanRoots hashes every regular file below the home, media and service folders; ListAllRecords
 * fetches each repository's records over HTTP and checks its database's integrity. CheckRecord
 * then matches each record to its file and its download, and CheckOneFileOneRecord and
 * CheckContents compare the records with the placed contents, before the canary is compared last.
 * CheckInvariants runs these steps in that order and gathers one text per fault, while RoundFaults
 * keeps the first round in which each text appeared over repeated checks.
 */
#include "harness/invariants.h"

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace testing_harness {

namespace fs = std::filesystem;

// Every call takes a fresh seed, so its bytes differ from those placed earlier in this set; the
// digest is read back from the written file, so the map is keyed by what lies on disk.
std::string PlacedContents::Place(const std::string& path, uint64_t size) {
  WritePatternFile(path, size, next_seed_++);
  const std::string md5 = MD5OfFile(path);
  where_[md5] = path;
  return md5;
}

void PlacedContents::ForgetBelow(const std::string& dir) {
  // Matches `dir` plus a slash: with dir "/h/a", "/h/a/x.iso" is forgotten but "/h/ab/x.iso" is
  // kept.
  std::erase_if(where_, [&](const auto& placed) { return placed.second.rfind(dir + "/", 0) == 0; });
}

// Each file's inode is kept at placement, so Changes can tell a file rewritten in place from one
// replaced under the same name.
Canary::Canary(const std::string& dir, int files) : dir_(dir) {
  for (int i = 0; i < files; ++i) {
    const std::string name = "canary" + std::to_string(i) + ".iso";
    contents_.Place(dir + "/" + name);
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    inodes_[name] = st.st_ino;
  }
}

// For each file only the first of gone, replaced (another inode) or changed bytes is reported;
// then every name in the folder that was not placed is reported.
std::vector<std::string> Canary::Changes() const {
  std::vector<std::string> changes;
  std::set<std::string> expected;
  for (const auto& [md5, path] : contents_.all()) {
    expected.insert(fs::path(path).filename().string());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      changes.push_back("canary file gone: " + path);
    } else if (st.st_ino != inodes_.at(fs::path(path).filename().string())) {
      changes.push_back("canary file replaced: " + path);
    } else if (MD5OfFile(path) != md5) {
      changes.push_back("canary file changed: " + path);
    }
  }
  // The error-code form lets a folder that is gone end the loop quietly instead of throwing; its
  // files were already reported gone above.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!expected.count(entry.path().filename().string())) {
      changes.push_back("file came into the canary folder: " + entry.path().string());
    }
  }
  return changes;
}

namespace {

// The regular files below `dir` (links not followed), absolute.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The loop stops at the first error, so files after an unreadable folder are not listed.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
  }
  return out;
}

// Case-insensitive on the last extension: "a.ISO" counts, "a.iso.bak" does not.
bool IsImageName(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".iso";
}

// Everything below the service's folders: where each placed content lies,
// and the faults of the files themselves.
struct FoundFiles {
  // Only placed digests get an entry here, while md5_of holds every scanned file but temporaries.
  std::map<std::string, std::vector<std::string>> by_md5;  // placed digest -> paths
  std::map<std::string, std::string> md5_of;               // path -> digest
};

FoundFiles ScanRoots(ServiceProcess& svc, const PlacedContents& placed, const Canary* canary,
                     std::vector<std::string>* faults) {
  FoundFiles found;
  for (const std::string& dir : {svc.HomeRoot(), svc.MediaRoot(), svc.VarDir()}) {
    for (const std::string& path : FilesBelow(dir)) {
      // Temporaries are reported and not hashed, so they appear in neither map.
      if (path.find(".partial-") != std::string::npos) {
        faults->push_back("temporary left: " + path);
        continue;
      }
      const std::string md5 = MD5OfFile(path);
      found.md5_of[path] = md5;
      // Bytes are sorted in order: placed, then a canary's, then any other ".iso"; an unplaced
      // file with another extension passes without a fault.
      if (placed.Holds(md5)) {
        found.by_md5[md5].push_back(path);
      } else if (canary && canary->contents().Holds(md5)) {
        faults->push_back("canary bytes inside the roots: " + path);
      } else if (IsImageName(path)) {
        faults->push_back("image holding bytes nobody placed: " + path);
      }
    }
  }
  return found;
}

// The absolute root and database path of a repository, from its storage
// summary.
bool RootOf(httplib::Client& client, uint64_t repo_id, std::string* root, std::string* db) {
  auto res = client.Get("/repos/" + std::to_string(repo_id) + "/storage-summary");
  if (!res || res->status != 200) return false;
  const nlohmann::json summary = nlohmann::json::parse(res->body, nullptr, false);
  if (!summary.is_object()) return false;
  *root = summary.value("root_path", "");
  *db = summary.value("db_path", "");
  // Succeeds with an empty db path; only an empty root counts as failure.
  return !root->empty();
}

std::string Describe(const ListedRecord& r) {
  return "repo " + std::to_string(r.repo_id) + " record " + std::to_string(r.iso_id) + " (" +
         r.path + ")";
}

// Checks one record against its file and its download; the digest of the
// file it names, "" when none.
std::string CheckRecord(httplib::Client& client, const ListedRecord& r, const FoundFiles& found,
                        const PlacedContents& placed, const Allowances& allowed,
                        const Canary* canary, std::vector<std::string>* faults) {
  struct stat st {};
  // A path that is absent or not a regular file is a fault unless the record is flagged missing
  // and the allowances accept such records; either way there is no digest to check a download
  // against.
  if (::stat(r.abs_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!(r.is_missing && allowed.missing_records)) {
      faults->push_back(Describe(r) + " names no file" +
                        (r.is_missing ? " (flagged missing)" : ""));
    }
    return "";
  }
  // Reuses the scan's digest when this normalized path was scanned; a file outside the roots, or a
  // temporary, is hashed here.
  const auto known = found.md5_of.find(fs::path(r.abs_path).lexically_normal().string());
  const std::string md5 = known != found.md5_of.end() ? known->second : MD5OfFile(r.abs_path);
  if (!placed.Holds(md5)) faults->push_back(Describe(r) + " names a file nobody placed");
  auto res = client.Get("/repos/" + std::to_string(r.repo_id) + "/repoisos/" +
                        std::to_string(r.iso_id) + "/download");
  if (!res || res->status != 200) {
    faults->push_back(Describe(r) + " download answers " +
                      (res ? std::to_string(res->status) + " " + res->body : "nothing"));
  } else if (const std::string served = MD5OfBytes(res->body); served != md5) {
    faults->push_back(Describe(r) + " download serves other bytes than its file" +
                      (canary && canary->contents().Holds(served) ? " (a canary's)" : ""));
  }
  return md5;
}

// Reports every group of records that name one file, by path and by inode.
void CheckOneFileOneRecord(const std::vector<ListedRecord>& records,
                           std::vector<std::string>* faults) {
  // Each record is filed under its path and, when stat succeeds, its device and inode, so two
  // paths to one file are caught: hard-linked a/x.iso and b/y.iso share the inode key.
  std::map<std::string, std::vector<const ListedRecord*>> by_file;
  for (const ListedRecord& r : records) {
    by_file["path " + r.abs_path].push_back(&r);
    struct stat st {};
    if (::stat(r.abs_path.c_str(), &st) == 0) {
      by_file["inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)].push_back(&r);
    }
  }
  // Two records with one path also share an inode and build the same text twice; the set reports
  // it once.
  std::set<std::string> reported;
  for (const auto& [file, named_by] : by_file) {
    if (named_by.size() < 2) continue;
    std::string text = "one file named by " + std::to_string(named_by.size()) + " records:";
    for (const ListedRecord* r : named_by) text += " " + Describe(*r);
    if (reported.insert(text).second) faults->push_back(text);
  }
}

// Each placed content exists once and is named by a record, but for what
// the allowances excuse.
void CheckContents(const FoundFiles& found, const std::set<std::string>& named,
                   const PlacedContents& placed, const Allowances& allowed,
                   std::vector<std::string>* faults) {
  std::vector<std::string> absent, unnamed;
  // Each placed digest is absent, duplicated, or single but unnamed; duplicates are always faults,
  // the other two are gathered to be counted against the allowances.
  for (const auto& [md5, first_path] : placed.all()) {
    const auto at = found.by_md5.find(md5);
    const size_t copies = at == found.by_md5.end() ? 0 : at->second.size();
    if (copies == 0 && !allowed.may_be_absent.count(md5)) {
      absent.push_back("bytes placed at " + first_path + " exist nowhere");
    } else if (copies > 1) {
      std::string text =
          "bytes placed at " + first_path + " exist " + std::to_string(copies) + " times:";
      for (const std::string& path : at->second) text += " " + path;
      faults->push_back(text);
    } else if (copies == 1 && !named.count(md5) && !allowed.may_be_unnamed.count(md5)) {
      unnamed.push_back("file " + at->second.front() + " is named by no record");
    }
  }
  // The allowance excuses a number, not which ones: with any_absent 2, two absent contents report
  // nothing, three report all three.
  if (absent.size() > allowed.any_absent)
    faults->insert(faults->end(), absent.begin(), absent.end());
  if (unnamed.size() > allowed.any_unnamed) {
    faults->insert(faults->end(), unnamed.begin(), unnamed.end());
  }
}

}  // namespace

std::vector<ListedRecord> ListAllRecords(ServiceProcess& svc, std::vector<std::string>* faults) {
  std::vector<ListedRecord> records;
  auto client = svc.Client();
  auto res = client->Get("/repos");
  const nlohmann::json repos =
      res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nullptr;
  if (!repos.is_array()) {
    faults->push_back("GET /repos fails");
    return records;
  }
  for (const auto& repo : repos) {
    // A repository without an "id" field is taken as 0.
    const uint64_t id = repo.value("id", uint64_t{0});
    std::string root, db;
    const nlohmann::json listed = ListRecords(svc, id);
    // A failure of either the listing or the storage summary skips that repository's records.
    if (!RootOf(*client, id, &root, &db) || !listed.is_array()) {
      faults->push_back("repo " + std::to_string(id) + " cannot be listed");
      continue;
    }
    if (const std::string sound = IntegrityCheck(db); sound != "ok") {
      faults->push_back("integrity of " + db + ": " + sound);
    }
    for (const auto& r : listed) {
      ListedRecord rec{id, r.value("id", uint64_t{0}), r.value("path", ""), "",
                       r.value("is_missing", false)};
      // Normalized so it compares with scanned paths: root "/h/r" and path "./x/../a.iso" give
      // "/h/r/a.iso".
      rec.abs_path = (fs::path(root) / rec.path).lexically_normal().string();
      records.push_back(rec);
    }
  }
  return records;
}

std::vector<std::string> CheckInvariants(ServiceProcess& svc, const PlacedContents& placed,
                                         const Allowances& allowed, const Canary* canary) {
  std::vector<std::string> faults;
  // The roots are scanned before any request, so the scan sees the files as the clients left them.
  const FoundFiles found = ScanRoots(svc, placed, canary, &faults);
  const std::vector<ListedRecord> records = ListAllRecords(svc, &faults);
  auto client = svc.Client();
  // One kept-alive connection serves every record's download.
  client->set_keep_alive(true);
  std::set<std::string> named;
  for (const ListedRecord& r : records) {
    named.insert(CheckRecord(*client, r, found, placed, allowed, canary, &faults));
  }
  CheckOneFileOneRecord(records, &faults);
  CheckContents(found, named, placed, allowed, &faults);
  if (canary) {
    for (const std::string& change : canary->Changes()) faults.push_back(change);
  }
  return faults;
}

std::string JoinFaults(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& fault : faults) out += "  " + fault + "\n";
  return out;
}

// A text is new only the first time any round shows it; repeats keep the round of that first
// showing.
std::vector<std::string> RoundFaults::Add(int round, const std::vector<std::string>& faults) {
  std::vector<std::string> fresh;
  for (const std::string& fault : faults) {
    if (seen_.emplace(fault, round).second) fresh.push_back(fault);
  }
  // A round counts as faulty only when it added at least one new text.
  faulty_rounds_ += !fresh.empty();
  return fresh;
}

std::string RoundFaults::Summary(const std::string& what, int rounds) const {
  std::string out = what + ": " + std::to_string(rounds) + " rounds, " +
                    std::to_string(faulty_rounds_) + " with new faults, " +
                    std::to_string(seen_.size()) + " faults\n";
  size_t shown = 0;
  // seen_ is keyed by text, so the listing runs in text order, not round order.
  for (const auto& [fault, round] : seen_) {
    // With 45 faults, 40 are shown, then "... and 5 more".
    if (++shown > kShownFaults) {
      out += "  ... and " + std::to_string(seen_.size() - kShownFaults) + " more\n";
      break;
    }
    out += "  round " + std::to_string(round) + ": " + fault + "\n";
  }
  return out;
}

}  // namespace testing_harness
