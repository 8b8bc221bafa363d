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
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
