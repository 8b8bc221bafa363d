/*
 * Produces and inspects the data the load and fault tests work on. It writes files whose bytes
 * follow from a seed, takes MD5 digests of files or strings through OpenSSL, and reads or writes a
 * repository database directly with SQLite. It also walks a root for ".iso" files and polls a
 * condition until a deadline. The functions share no state; each one opens and closes what it
 * uses.
 */
#include "harness/repo_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace testing_harness {

namespace fs = std::filesystem;

void WritePatternFile(const std::string& path, uint64_t size, uint32_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  // The seed is spread over the state and offset by one, so seed 0 starts from state 1 rather than
  // from zero, where the shift-and-xor steps below would only ever give zero.
  uint32_t x = seed * 2654435761u + 1;
  // The state carries on from block to block, so every 64 KiB block differs; each 4-byte step
  // stores the state in host byte order.
  for (uint64_t written = 0; written < size;) {
    for (size_t i = 0; i < block.size(); i += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      std::memcpy(&block[i], &x, 4);
    }
    // Only the last block is cut short: for a size of 100000, the first write is 65536 bytes and
    // the second is 34464.
    const uint64_t n = std::min<uint64_t>(block.size(), size - written);
    f.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

namespace {

// Lower-case hex MD5 of what `feed` hands to the digest it is given.
std::string MD5Of(const std::function<void(EVP_MD_CTX*)>& feed) {
  // The context is freed on every return path by the unique_ptr's deleter.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  feed(ctx.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two hex digits, high nibble first, so a 16-byte MD5 gives 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string MD5OfFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  return MD5Of([&](EVP_MD_CTX* ctx) {
    std::string buf(1 << 16, '\0');
    // The last read may fill only part of the buffer; gcount() gives exactly that count, so no
    // stale bytes from the previous block enter the digest.
    while (f) {
      f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
    }
  });
}

std::string MD5OfBytes(const std::string& bytes) {
  return MD5Of([&](EVP_MD_CTX* ctx) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); });
}

void ExecSQL(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK) << db_path;
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The error text is copied before sqlite3_free releases it. The handle is closed before the
  // assertion, so a failed statement still closes the database.
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

std::vector<StoredRecord> ReadRecords(const std::string& db_path) {
  std::vector<StoredRecord> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db);
    // sqlite3_open_v2 may hand back a handle even when the open fails, so it is closed here too.
    sqlite3_close(db);
    return out;
  }
  // Read-only access can still meet a lock held by the running service; this waits up to 10 s for
  // it.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, path, is_missing FROM repoisos ORDER BY id", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "query " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    StoredRecord r;
    r.id = sqlite3_column_int64(stmt, 0);
    const unsigned char* p = sqlite3_column_text(stmt, 1);
    // A NULL path column becomes "" rather than a null pointer.
    r.path = p ? reinterpret_cast<const char*>(p) : "";
    r.is_missing = sqlite3_column_int(stmt, 2) != 0;
    out.push_back(std::move(r));
  }
  // A step error fails the test, but the rows read before it are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "step " << db_path << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::map<std::string, uint64_t> ListISOFiles(const std::string& root, bool all) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  // The error_code overloads end the walk quietly on an unreadable directory instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name must be longer than ".iso" itself: "DISC.ISO" is lowered to "disc.iso" and counts,
    // while a file named just ".iso" does not.
    const bool iso = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".iso") == 0;
    if (!iso && !all) continue;
    // Lexical, and a file gone since the walk saw it (a database journal of
    // the running service) is left out rather than ending the walk.
    std::error_code size_ec;
    const uintmax_t size = it->file_size(size_ec);
    if (size_ec) continue;
    out[it->path().lexically_relative(root).string()] = size;
  }
  return out;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is checked before the deadline, so even a zero timeout calls `done` once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_harness
