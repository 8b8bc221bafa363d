#include "models/flags_json.h"

#include "json/json.h"

namespace models {
namespace {

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

nlohmann::json ReadFlagsObject(std::string_view text) {
  if (IsBlank(text)) return nlohmann::json::object();
  // The parser itself does not recurse. The callback sees where each object
  // or array starts, at the number of containers around it (0 for the top
  // one), and keeps every value.
  bool too_deep = false;
  const auto note_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                      nlohmann::json&) {
    const bool starts = event == nlohmann::json::parse_event_t::object_start ||
                        event == nlohmann::json::parse_event_t::array_start;
    if (starts && depth >= kMaxFlagsDepth) too_deep = true;
    return true;
  };
  nlohmann::json parsed = nlohmann::json::parse(text, note_depth, /*allow_exceptions=*/false);
  if (too_deep) return nlohmann::json::object();
  if (!parsed.is_object()) return nlohmann::json::object();  // also discarded (invalid) input
  return parsed;
}

std::string WriteFlagsObject(std::string_view existing_text, const nlohmann::json& updates) {
  nlohmann::json object = ReadFlagsObject(existing_text);
  if (updates.is_object()) {
    for (const auto& [key, value] : updates.items()) {
      if (value.is_null()) {
        object.erase(key);
      } else {
        object[key] = value;
      }
    }
  }
  // nlohmann::json keeps object keys in a std::map, so they are already in
  // ascending byte order; the reply writer keeps that order and writes
  // integers exactly.
  return json::Serialize(json::Value(object));
}

}  // namespace models
