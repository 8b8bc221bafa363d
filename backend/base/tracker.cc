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
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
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
    std::lock_guard<std::mutex> lock(mu_);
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
    Finish();
  }
}

void Tracker::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

bool Tracker::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

int Tracker::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace base
