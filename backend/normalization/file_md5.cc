#include "normalization/file_md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/unique_fd.h"
#include "fs/file_errors.h"
#include "fs/safe_file.h"

namespace normalization {
namespace {

// Large reads keep the per-call overhead far below the cost of hashing.
constexpr size_t kChunkBytes = size_t{1} << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Hashes `fd` from its current offset (its start) to its end.
base::StatusOr<std::string> hashToEnd(int fd, const struct stat& st, const std::string& path);

}  // namespace

base::StatusOr<std::string> calculateFileMD5(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type
  // test then refuses it before anything is read.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return fs::pathError("open", path, errno);
  return calculateOpenFileMD5(file.get(), path);
}

base::StatusOr<std::string> calculateOpenFileMD5(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fs::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::InvalidError("read " + path + ": not a regular file");
  // Regular files never block; clearing the flag keeps reads plain.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fs::pathError("read", path, errno);
  return hashToEnd(fd, st, path);
}

base::StatusOr<std::string> calculateFreshFileMD5(int fd, const struct stat& st,
                                                  const std::string& path) {
  if (!S_ISREG(st.st_mode)) return base::InvalidError("read " + path + ": not a regular file");
  // No status flag but O_NONBLOCK was set at the open: clearing them all
  // needs no query first.
  (void)::fcntl(fd, F_SETFL, 0);
  return hashToEnd(fd, st, path);
}

namespace {

base::StatusOr<std::string> hashToEnd(int fd, const struct stat& st, const std::string& path) {
  // One read takes a file no larger than a chunk: no pattern to announce.
  if (st.st_size > static_cast<off_t>(kChunkBytes)) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return base::InternalError("md5 init failed");
  }
  // A small file gets a buffer of its size and one more byte: its content
  // comes in one read and the end in the next.
  const size_t buf_bytes = st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kChunkBytes
                               ? static_cast<size_t>(st.st_size) + 1
                               : kChunkBytes;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[buf_bytes]);
  while (true) {
    const ssize_t n = ::read(fd, buf.get(), buf_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::pathError("read", path, errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return base::InternalError("md5 update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return base::InternalError("md5 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

base::StatusOr<std::string> calculateRepoISOFileMD5(const std::string& storage_root,
                                                    const std::string& abs_path) {
  ASSIGN_OR_RETURN(fs::OpenedFile opened,
                   fs::openRegularFileWithinRoot(storage_root, abs_path, fs::OpenFor::kRead));
  return calculateOpenFileMD5(opened.fd.get(), opened.resolved);
}

}  // namespace normalization
