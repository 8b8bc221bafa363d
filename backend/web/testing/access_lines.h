// Test helper: the access lines of one server, collected through
// ServerOptions::access_log, for waiting until a request is over.
//
//   web::testing::AccessLines lines;
//   options.access_log = [&lines](std::string_view line) { lines.Add(line); };
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace web::testing {

class AccessLines {
 public:
  // `bound`: how long the waits below wait at most (so a broken build fails
  // rather than hangs), not a guess of how long a request takes.
  explicit AccessLines(std::chrono::milliseconds bound = std::chrono::seconds(30))
      : bound_(bound) {}

  void Add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The first line, once written; empty when none came within the bound.
  std::string First() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound_, [this] { return !lines_.empty(); });
    return lines_.empty() ? std::string() : lines_.front();
  }
  // True once a line holding `text` has been written within the bound.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound_, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  const std::chrono::milliseconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace web::testing
