// Black-box test harness: starts the built service on a temporary platform
// root and a free loopback port, and talks HTTP to it.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_harness {

// A temporary directory removed (recursively) at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

// Writes a file (creating parent directories).
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);

// One run of build/discshelf.
class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // added to the environment
    bool wait_until_listening = true;
  };

  // platform_root: the DISCSHELF_PLATFORM_ROOT; the layout below it
  // (kvbapp/run/mnt/home, kvbapp/media, kvbapp/var) is created.
  explicit ServiceProcess(std::string platform_root);
  ~ServiceProcess();  // kills the process if still running

  // Starts the program; with wait_until_listening, returns once the port
  // answers (or the process has exited).
  void Start(const Options& options);
  // Waits for the process to end and returns its exit status (or -signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill(int signal);
  bool Running();

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string HomeRoot() const { return root_ + "/kvbapp/run/mnt/home"; }
  std::string MediaRoot() const { return root_ + "/kvbapp/media"; }
  std::string VarDir() const { return root_ + "/kvbapp/var"; }
  std::string DBPath() const { return VarDir() + "/discshelf.db"; }
  std::string Stdout() const;  // everything written so far
  std::string Stderr() const;
  // Polls until `needle` appears on stdout/stderr or the timeout passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

  std::unique_ptr<httplib::Client> Client() const;

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  bool exited_ = false;
  std::string out_path_, err_path_;
};

// Path of the built service program (DISCSHELF_BINARY, set by ctest).
std::string ServiceBinary();

}  // namespace testing_harness
