#include "web/internal/file_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "web/internal/pool.h"

namespace web::internal {
namespace {

// Empty pipes kept for the next replies: making one costs four system
// calls. A quarter of what the default per-user allowance holds.
Pool<std::unique_ptr<FilePipe>>& KeptPipes() {
  static auto* const kept = new Pool<std::unique_ptr<FilePipe>>(16);
  return *kept;
}

std::atomic<bool> use_pipes{true};

}  // namespace

std::unique_ptr<FilePipe> FilePipe::Take() {
  if (!use_pipes.load(std::memory_order_relaxed)) return nullptr;
  if (std::optional<std::unique_ptr<FilePipe>> kept = KeptPipes().Take()) return std::move(*kept);
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<FilePipe> pipe(new FilePipe(base::UniqueFd(ends[0]), base::UniqueFd(ends[1])));
  // F_SETPIPE_SZ answers the room it gave, at least what was asked.
  if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kBytes)) < static_cast<int>(kBytes)) {
    return nullptr;
  }
  return pipe;
}

void FilePipe::GiveBack(std::unique_ptr<FilePipe> pipe) {
  if (pipe == nullptr || pipe->held_ > 0) return;
  KeptPipes().Give(std::move(pipe));
}

void FilePipe::UsePipes(bool use) { use_pipes = use; }

ssize_t FilePipe::Fill(int file, uint64_t* offset, uint64_t most) {
  loff_t at = static_cast<loff_t>(*offset);
  ssize_t n;
  do {
    // SPLICE_F_NONBLOCK bears on the pipe only, which is empty here; a
    // read of the file waits for its pages as sendfile does.
    n = ::splice(file, &at, write_end_.get(), nullptr,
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
    n = ::splice(read_end_.get(), nullptr, socket, nullptr, held_,
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n > 0) held_ -= static_cast<size_t>(n);
  return n;
}

}  // namespace web::internal
