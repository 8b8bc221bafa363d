/*
 * Decides whether two open files share a mount: fstat gives the device, and the mnt_id line of
 * /proc/self/fdinfo tells bind mounts of one device apart. renamesInto opens the source name
 * without following links, and the target's folder, as O_PATH descriptors, then asks onOneMount.
 */
#include "fs/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/unique_fd.h"
#include "fs/file_errors.h"

namespace fs {
namespace {

// The mount id the kernel gives for the open file `fd`; nullopt when it
// tells none.
std::optional<unsigned long> mountIdOf(int fd) {
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  const base::UniqueFd in(::open(info.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::nullopt;
  char buf[512];
  // One read of at most 511 bytes; the last byte is kept for the terminator that strtoul needs.
  const ssize_t got = ::read(in.get(), buf, sizeof(buf) - 1);
  if (got <= 0) return std::nullopt;
  buf[got] = '\0';
  constexpr std::string_view kKey = "mnt_id:";
  const std::string_view text(buf, static_cast<size_t>(got));
  const size_t at = text.find(kKey);
  // The key must start a line, so a longer key that ends in "mnt_id:" is not taken.
  if (at == std::string_view::npos || (at != 0 && text[at - 1] != '\n')) return std::nullopt;
  char* end = nullptr;
  const unsigned long id = std::strtoul(buf + at + kKey.size(), &end, 10);
  if (end == buf + at + kKey.size()) return std::nullopt;
  return id;
}

}  // namespace

base::StatusOr<bool> onOneMount(int fd_a, int fd_b) {
  struct stat a;
  struct stat b;
  if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0) return pathError("stat", "", errno);
  if (a.st_dev != b.st_dev) return false;
  const std::optional<unsigned long> mount_a = mountIdOf(fd_a);
  const std::optional<unsigned long> mount_b = mountIdOf(fd_b);
  // When either id is unknown, equal devices are taken as one mount.
  return !mount_a || !mount_b || *mount_a == *mount_b;
}

bool renamesInto(const OpenedParent& at, const std::string& target_file) {
  base::UniqueFd name(
      ::openat(at.folder.fd.get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  base::UniqueFd folder(::open(base::Dir(target_file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!name.valid() || !folder.valid()) return false;
  base::StatusOr<bool> one = onOneMount(name.get(), folder.get());
  // A failed stat counts as not one mount.
  return one.ok() && *one;
}

}  // namespace fs
