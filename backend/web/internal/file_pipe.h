// A pipe that file bytes pass through on their way to a socket, by splice(2)
// from the file's pages into the pipe and from the pipe into the socket,
// neither of which copies the bytes.
//
// sendfile(2) does the same through a pipe of the kernel's own, of 64 KiB:
// each 64 KiB then costs one pass through the socket's send path (its lock,
// its queue, the page cache lookup). A pipe of kBytes takes a megabyte per
// pass, which costs a download about a quarter less of the CPU per GiB.
//
//   std::unique_ptr<FilePipe> pipe = FilePipe::Take();  // null: use sendfile
//   pipe->Fill(file_fd, &offset, left);  then  pipe->Drain(socket_fd, more);
//   FilePipe::GiveBack(std::move(pipe));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/unique_fd.h"

namespace web::internal {

class FilePipe {
 public:
  // The room asked for each pipe. Linux lets a process without
  // CAP_SYS_RESOURCE size pipes up to /proc/sys/fs/pipe-max-size (1 MiB by
  // default), and only while its user's pipes hold fewer pages than
  // /proc/sys/fs/pipe-user-pages-soft (16384 by default: 64 such pipes);
  // past either, Take has no pipe to give and sendfile is used.
  static constexpr size_t kBytes = 1024 * 1024;

  // An empty pipe of kBytes room, one kept earlier or a new one; null when
  // none can be made that large, or when pipes are turned off.
  static std::unique_ptr<FilePipe> Take();
  // Keeps an empty pipe for another reply (a few are kept); one that still
  // holds bytes, or one more than are kept, is closed.
  static void GiveBack(std::unique_ptr<FilePipe> pipe);
  // Whether Take makes pipes (the default), or, for tests, never does.
  static void UsePipes(bool use);

  FilePipe(const FilePipe&) = delete;
  FilePipe& operator=(const FilePipe&) = delete;

  // The bytes in the pipe, not yet in the socket.
  size_t held() const { return held_; }
  // Moves up to `most` bytes of `file` from *offset (which moves past them)
  // into the empty pipe: the count, 0 at the end of the file, or -1 with
  // errno set.
  ssize_t Fill(int file, uint64_t* offset, uint64_t most);
  // Moves what the pipe holds into the non-blocking `socket` as far as it
  // takes them; `more` when more bytes of the reply follow at once, so that
  // the kernel fills packets with them. The count, or -1 with errno set.
  ssize_t Drain(int socket, bool more);

 private:
  FilePipe(base::UniqueFd read_end, base::UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  size_t held_ = 0;
};

}  // namespace web::internal
