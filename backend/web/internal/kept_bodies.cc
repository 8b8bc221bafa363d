/*
 * Keeps up to four emptied large bodies in a process-wide Pool so that their room serves later
 * bodies. ReuseBody keeps them, PrepareBodyRoom fills the pool ahead of time, and LendKeptBody
 * moves a body's bytes into kept room.
 */
#include "web/internal/kept_bodies.h"

#include <optional>
#include <utility>

#include "web/internal/pool.h"

namespace web::internal {
namespace {

constexpr size_t kKeptBodies = 4;
// PrepareBodyRoom makes no room larger than this.
constexpr size_t kMostPrepared = 4 * 1024 * 1024;

Pool<std::string>& Kept() {
  static auto* const kept = new Pool<std::string>(kKeptBodies);
  return *kept;
}

}  // namespace

void ReuseBody(std::string body) {
  // Bodies with 64 KiB of room or less are simply freed.
  if (body.capacity() <= kLargeBody) return;
  body.clear();
  Kept().Give(std::move(body));
}

void PrepareBodyRoom(size_t bytes) {
  if (bytes <= kLargeBody || bytes > kMostPrepared) return;
  if (Kept().Holds([bytes](const std::string& kept) { return kept.capacity() >= bytes; })) return;
  // Every byte of the new string is written, which touches its pages before it is kept.
  ReuseBody(std::string(bytes, '\0'));
}

bool LendKeptBody(std::string* body, size_t bytes) {
  std::optional<std::string> kept =
      Kept().Take([bytes](const std::string& k) { return k.capacity() >= bytes; });
  if (!kept) return false;
  kept->assign(*body);
  // After the swap *body holds the kept room, and its old room leaves with `kept`.
  body->swap(*kept);
  return true;
}

}  // namespace web::internal
