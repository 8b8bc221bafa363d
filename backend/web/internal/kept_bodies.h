// The room of large request bodies, kept for the next large body of any
// connection (pool.h says why fresh pages are avoided). A few are kept.
#pragma once

#include <cstddef>
#include <string>

namespace web::internal {

// A body of more room than this is large: its room is worth keeping.
inline constexpr size_t kLargeBody = 64 * 1024;

// A decoded body whose request is done: a large one is kept, emptied,
// with its room.
void ReuseBody(std::string body);
// Keeps an emptied body of `bytes` room (up to a few MiB), its pages
// touched, for the first large body; called as the server starts.
void PrepareBodyRoom(size_t bytes);
// Puts *body's bytes in the room of a kept body of at least `bytes`, in
// place of *body; false when none is kept.
bool LendKeptBody(std::string* body, size_t bytes);

}  // namespace web::internal
