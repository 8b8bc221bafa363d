// The catalogue's invariants, checked from outside the running service after
// concurrent clients have acted on files of known content:
//   * every placed file's bytes exist exactly once below the roots (home,
//     media and the service's own folder), unless a client removed them;
//   * every record of every registered repository names an existing file,
//     and its download serves that file's bytes;
//   * no two records, across all repositories, name one file;
//   * every placed file's bytes are named by a record, unless a client
//     took its record away;
//   * no temporary copy is left, and no image holds bytes nobody placed;
//   * a canary folder outside every root is never read into the roots or a
//     download, nor changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_harness {

class ServiceProcess;

// Files a test places, each with bytes of its own, known by their MD5.
class PlacedContents {
 public:
  // `first_seed` keeps the contents of two sets apart (a canary's and the
  // test's own).
  explicit PlacedContents(uint32_t first_seed = 1) : next_seed_(first_seed) {}

  // Writes `size` bytes of content no other placed file has at `path`
  // (parents created); its MD5.
  std::string Place(const std::string& path, uint64_t size = 4096);
  bool Holds(const std::string& md5) const { return where_.count(md5) != 0; }
  // Forgets the contents placed below `dir` (a test that removed that
  // folder itself, with its repository).
  void ForgetBelow(const std::string& dir);
  // Digest -> the path the file was placed at.
  const std::map<std::string, std::string>& all() const { return where_; }

 private:
  uint32_t next_seed_;
  std::map<std::string, std::string> where_;
};

// What the test's own requests allow the check to find.
struct Allowances {
  // Digests whose file a client removed (a delete with its file answered
  // so) or took out of the roots itself.
  std::set<std::string> may_be_absent;
  // Digests whose record a client took away (a delete without the file, an
  // add that was refused), so that the file may be named by no record.
  std::set<std::string> may_be_unnamed;
  // So many more digests may be absent, or named by no record, whichever
  // they are: requests whose answer was lost (the service killed under
  // them), or that acted on another record than the one the client meant
  // (ids renumbered by a full re-index meanwhile).
  size_t any_absent = 0;
  size_t any_unnamed = 0;
  // Records flagged missing whose file is indeed not there may remain (a
  // client took files away behind the service's back).
  bool missing_records = false;
};

// A folder outside every root holding files of their own contents: the
// service must never read them into a root or a reply, nor change them.
class Canary {
 public:
  Canary(const std::string& dir, int files);
  const PlacedContents& contents() const { return contents_; }
  // One text per change: a file gone, replaced or changed, a file added.
  std::vector<std::string> Changes() const;

 private:
  std::string dir_;
  PlacedContents contents_{900000};
  std::map<std::string, ino_t> inodes_;  // name -> inode
};

// One record as the service lists it, with the file it names.
struct ListedRecord {
  uint64_t repo_id = 0;
  uint64_t iso_id = 0;
  std::string path;      // relative to the repository's root
  std::string abs_path;  // the repository's root joined with `path`
  bool is_missing = false;
};

// Every record of every registered repository; the repositories that cannot
// be listed are reported in `faults`.
std::vector<ListedRecord> ListAllRecords(ServiceProcess& svc, std::vector<std::string>* faults);

// What is wrong, one text per fault (empty when every invariant holds).
// Call it while no client request runs.
std::vector<std::string> CheckInvariants(ServiceProcess& svc, const PlacedContents& placed,
                                         const Allowances& allowed, const Canary* canary = nullptr);

// The faults joined one per line, for a test's failure message.
std::string JoinFaults(const std::vector<std::string>& faults);

// The faults of a run of bounded rounds, each round's check compared with
// the ones before it: a fault that stays (a lost file stays lost) counts in
// the round that first showed it.
class RoundFaults {
 public:
  // Takes the check made after `round`; the faults it showed first.
  std::vector<std::string> Add(int round, const std::vector<std::string>& faults);
  int faulty_rounds() const { return faulty_rounds_; }
  size_t count() const { return seen_.size(); }
  // "<what>: <rounds> rounds, <n> with new faults, <m> faults" and the
  // first kShownFaults faults with the round that first showed each.
  std::string Summary(const std::string& what, int rounds) const;
  static constexpr size_t kShownFaults = 40;

 private:
  std::map<std::string, int> seen_;  // fault -> first round
  int faulty_rounds_ = 0;
};

}  // namespace testing_harness
