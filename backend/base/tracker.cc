/*
 * Runs named workers on detached threads and keeps a mutex-guarded count of those not yet
 * finished. Start raises the count before spawning. Each worker lowers it in Finish only after its
 * function has returned and been destroyed. Finish wakes WaitIdle and the destructor when the
 * count reaches zero.
 */
#include "base/tracker.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/system_text.h"

namespace base {
namespace {

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Log("Tracker: worker " + Quote(name) + " failed with an exception: " + e.what());
  } catch (...) {
    Log("Tracker: worker " + Quote(name) + " failed with an unknown exception");
  }
}

}  // namespace

Tracker::~Tracker() {
  MutexLock lock(&mu_);
  while (running_ != 0) idle_.wait(mu_);
}

Tracker& Tracker::Global() {
  static Tracker* tracker = new Tracker();
  return *tracker;
}

void Tracker::Start(std::string name, std::function<void()> fn) {
  // What the starting thread (a request) has logged goes out before
  // anything the worker logs.
  LogCapture::Flush();
  {
    MutexLock lock(&mu_);
    // The count rises before the thread exists, so a concurrent WaitIdle never sees zero while
    // this worker is pending.
    ++running_;
  }
  try {
    std::thread([this, name, fn = std::move(fn)]() mutable {
      RunGuarded(name, fn);
      // Release the captures before the worker stops counting.
      fn = nullptr;
      Finish();
    }).detach();
  } catch (const std::system_error& e) {
    Log("Tracker: cannot start worker " + Quote(name) + ": " + ErrnoText(e.code().value()));
    // No thread was created, so this takes back the count raised above; fn never runs.
    Finish();
  }
}

void Tracker::Finish() {
  MutexLock lock(&mu_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

bool Tracker::WaitIdle(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (running_ != 0) {
    if (idle_.wait_until(mu_, until) == std::cv_status::timeout) return running_ == 0;
  }
  return true;
}

int Tracker::Running() const {
  MutexLock lock(&mu_);
  return running_;
}

}  // namespace base
