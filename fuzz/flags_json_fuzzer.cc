// The "flags_json" text of a repository's metadata row, as read from a
// repo.db that a folder may bring with it, and written back after some keys
// changed. Input: the stored text, a NUL byte, the updates (JSON text).
// Invariants: the stored text reads as an object whatever it holds; the text
// written is an object with its keys in ascending byte order, where each
// update is set (a null one removed) and every other stored key keeps its
// value; written again with no update it stays the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "input_pieces.h"
#include "models/flags_json.h"

namespace {

// Whether every object of `v`, at every depth, has its keys in ascending
// byte order as written.
bool KeysAscend(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* previous = nullptr;
    for (const auto& [key, value] : v.items()) {
      if (previous != nullptr && !(*previous < key)) return false;
      previous = &key;
      if (!KeysAscend(value)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (!KeysAscend(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [stored, update_text] = fuzz::CutAtFirstNul(fuzz::AsText(data, size));

  const nlohmann::json before = models::ReadFlagsObject(stored);
  if (!before.is_object()) std::abort();
  nlohmann::json updates = nlohmann::json::parse(update_text, nullptr, false);
  if (updates.is_discarded()) updates = nlohmann::json::object({{"rulebook_name", "noop"}});

  const std::string written = models::WriteFlagsObject(stored, updates);
  const nlohmann::ordered_json as_written = nlohmann::ordered_json::parse(written, nullptr, false);
  if (!as_written.is_object() || !KeysAscend(as_written)) std::abort();
  const nlohmann::json after = nlohmann::json::parse(written);

  nlohmann::json want = before;
  if (updates.is_object()) {
    for (const auto& [key, value] : updates.items()) {
      if (value.is_null()) {
        want.erase(key);
      } else {
        want[key] = value;
      }
    }
  }
  if (after != want) std::abort();
  if (models::WriteFlagsObject(written, nlohmann::json::object()) != written) std::abort();
  return 0;
}
