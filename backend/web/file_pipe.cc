#include "web/file_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace web::internal {
namespace {

// Empty pipes kept for the next replies: making one costs four system calls.
class KeptPipes {
 public:
  static KeptPipes& Shared() {
    static KeptPipes* const shared = new KeptPipes;
    return *shared;
  }
  std::unique_ptr<FilePipe> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.empty()) return nullptr;
    std::unique_ptr<FilePipe> pipe = std::move(kept_.back());
    kept_.pop_back();
    return pipe;
  }
  // False when enough are kept.
  bool Keep(std::unique_ptr<FilePipe>* pipe) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() >= kKept) return false;
    kept_.push_back(std::move(*pipe));
    return true;
  }

 private:
  // A quarter of what the default per-user allowance holds.
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<FilePipe>> kept_;  // guarded by mu_
};

std::atomic<bool> use_pipes{true};

}  // namespace

std::unique_ptr<FilePipe> FilePipe::Take() {
  if (!use_pipes.load(std::memory_order_relaxed)) return nullptr;
  if (std::unique_ptr<FilePipe> kept = KeptPipes::Shared().Take()) return kept;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<FilePipe> pipe(new FilePipe(ends[0], ends[1]));
  // F_SETPIPE_SZ answers the room it gave, at least what was asked.
  if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kBytes)) < static_cast<int>(kBytes)) {
    return nullptr;
  }
  return pipe;
}

void FilePipe::GiveBack(std::unique_ptr<FilePipe> pipe) {
  if (pipe == nullptr || pipe->held_ > 0) return;
  KeptPipes::Shared().Keep(&pipe);
}

void FilePipe::UsePipes(bool use) { use_pipes = use; }

FilePipe::~FilePipe() {
  ::close(read_end_);
  ::close(write_end_);
}

ssize_t FilePipe::Fill(int file, uint64_t* offset, uint64_t most) {
  loff_t at = static_cast<loff_t>(*offset);
  ssize_t n;
  do {
    // SPLICE_F_NONBLOCK bears on the pipe only, which is empty here; a
    // read of the file waits for its pages as sendfile does.
    n = ::splice(file, &at, write_end_, nullptr,
                 static_cast<size_t>(std::min<uint64_t>(most, kBytes)),
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *offset = static_cast<uint64_t>(at);
    held_ = static_cast<size_t>(n);
  }
  return n;
}

ssize_t FilePipe::Drain(int socket, bool more) {
  ssize_t n;
  do {
    n = ::splice(read_end_, nullptr, socket, nullptr, held_,
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n > 0) held_ -= static_cast<size_t>(n);
  return n;
}

}  // namespace web::internal
