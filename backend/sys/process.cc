/*
 * Starts an external program with posix_spawn and blocks until it ends, turning the wait status
 * into a base::Status. RunProcess resolves the program file with lookPath, builds a
 * null-terminated argument array pointing into the caller's strings, prepares descriptors and
 * signal attributes through SpawnSetup, spawns with the current environment and hands the child's
 * pid to waitForExit. Nothing is kept between calls; PATH is read afresh on each one.
 */
#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/system_text.h"

extern char** environ;

namespace sys {
namespace {

constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Both checks are needed: access with X_OK alone would accept a directory that has search
  // permission.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program file for `name`: itself when it holds a "/", else the first
// executable regular file of that name in the PATH directories.
std::optional<std::string> lookPath(const std::string& name) {
  // A name holding a slash is returned unchecked, so a missing file surfaces later as a
  // posix_spawn failure of kind kIO rather than kNotFound.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : kDefaultSearchPath;
  size_t start = 0;
  while (true) {
    const size_t end = search.find(':', start);
    // For the last element end is npos and substr takes the rest; ":/usr/bin" gives "" and then
    // "/usr/bin".
    std::string dir =
        search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element, from a leading, trailing or doubled colon, searches the working directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    // Tested after the candidate, so the last element is still searched before the lookup gives
    // up.
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Descriptors and signals of the child: stdin from /dev/null, everything
// above stderr closed, default signal handling with nothing blocked.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    // Kept apart from ok_ so the destructor destroys the attribute object only when its
    // initialisation succeeded.
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = ok_ && attr_ok_;
    if (!ok_) return;
    // The child's stdin is reopened on /dev/null and every descriptor from 3 upward is closed,
    // whatever close-on-exec flags it carries.
    ok_ =
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default dispositions for every signal take effect only because both flags
    // are set; otherwise the child would inherit the caller's blocked and ignored signals.
    ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
  bool attr_ok_ = false;
};

base::Status waitForExit(pid_t pid) {
  int status = 0;
  // Retried while a signal interrupts the wait; any other error becomes kIO.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::IOError("wait: " + base::ErrnoText(errno));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Status::Ok();
    return base::InternalError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // Death by a signal reports the signal's description, as "signal: killed" for SIGKILL in the
    // tests.
    return base::InternalError("signal: " + base::SystemReason(sigdescr_np(WTERMSIG(status))));
  }
  return base::InternalError("unexpected wait status " + std::to_string(status));
}

}  // namespace

base::Status RunProcess(const std::vector<std::string>& argv) {
  // An empty program name is rejected here, before lookPath would search PATH for it.
  if (argv.empty() || argv[0].empty()) return base::InvalidError("empty argument vector");
  const std::optional<std::string> program = lookPath(argv[0]);
  if (!program) {
    return base::NotFoundError("exec: " + base::Quote(argv[0]) +
                               ": executable file not found in $PATH");
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer into argv's strings, which live until the call returns after the wait;
  // const_cast only fits posix_spawn's char* parameters.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok()) return base::IOError("start " + base::Quote(argv[0]) + ": spawn setup failed");
  pid_t pid = 0;
  const int err =
      posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so err is passed on directly.
  if (err != 0) return base::IOError("start " + base::Quote(argv[0]) + ": " + base::ErrnoText(err));
  return waitForExit(pid);
}

}  // namespace sys
