/*
 * Runs the built service as a child process for black-box tests. Each test gets a temporary
 * directory as its platform root and a free loopback port; ServiceProcess creates the root's
 * layout and, in Start, forks and execs the binary with its output redirected to per-run files.
 * Start can poll the port until the service accepts connections. Running reaps the child without
 * blocking and records its exit status; Wait, Kill and the destructor depend on that record, so no
 * call sends a signal to a reaped pid.
 */
#include "harness/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.h"

namespace testing_harness {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer becomes the created
  // path.
  std::string tmpl = (fs::temp_directory_path() / "discshelf-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Tests may remove permissions from directories; without owner access restored, remove_all
    // could not delete their entries. Symlinked directories are skipped so targets outside the
    // tree are left unchanged.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

int FreePort() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. The socket is closed on return, so another process
  // could take the port before the service binds it.
  addr.sin_port = 0;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::string ServiceBinary() {
  const char* bin = std::getenv("DISCSHELF_BINARY");
  // The fallback path is relative to the working directory of the test.
  return bin ? bin : "build/discshelf";
}

ServiceProcess::ServiceProcess(std::string platform_root) : root_(std::move(platform_root)) {
  MakeDirs(HomeRoot());
  MakeDirs(MediaRoot());
  MakeDirs(VarDir());
  MakeDirs(root_ + "/kvbapp/run/certs");
  MakeDirs(root_ + "/kvbapp/run/sys");
}

ServiceProcess::~ServiceProcess() {
  // Reaping the killed child keeps it from staying behind as a zombie.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ServiceProcess::Start(const Options& options) {
  port_ = FreePort();
  // The counter is shared by every ServiceProcess in the test process, so a restart on the same
  // root writes service-2.* rather than overwriting the first run's output.
  static int run = 0;
  ++run;
  out_path_ = root_ + "/service-" + std::to_string(run) + ".stdout";
  err_path_ = root_ + "/service-" + std::to_string(run) + ".stderr";
  exited_ = false;
  std::vector<std::string> argv_s = {ServiceBinary()};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env = {
      {"DISCSHELF_PLATFORM_ROOT", root_},
      {"DISCSHELF_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
  };
  // Entries in options.env override the platform root and listen address set above.
  for (const auto& [k, v] : options.env) env[k] = v;

  pid_ = ::fork();
  // The child opens its own output files before exec. _exit(127) on a failed exec keeps the child
  // from returning into the test's code and running its destructors.
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (!options.wait_until_listening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already exited ends the wait at once; its status is then kept by Running.
    if (!Running()) return;
    const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // A successful connect means the service is listening. The probe socket is closed at the end
    // of each pass.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServiceProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // A normal exit gives the exit code; death by a signal gives its negation, so SIGKILL gives
    // -9.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // Once past the deadline, the child is killed and waited for with a blocking call, and the
    // status is set by hand because Running will no longer run.
    if (std::chrono::steady_clock::now() > deadline) {
      Kill(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      exit_status_ = -SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

void ServiceProcess::Kill(int signal) {
  // After the child is reaped, this does nothing, so a pid since reused by another process is
  // never signalled.
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

std::string ServiceProcess::Stdout() const { return ReadFile(out_path_); }
std::string ServiceProcess::Stderr() const { return ReadFile(err_path_); }

bool ServiceProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll rereads both output files in full.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<httplib::Client> ServiceProcess::Client() const {
  // Each call makes a new client with a 5 s connect timeout and a 30 s read timeout; callers may
  // change these on their own copy.
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(5);
  c->set_read_timeout(30);
  return c;
}

}  // namespace testing_harness
