// The request body decoder on arbitrary bodies, into a record with a member
// of every kind requests use, and into a generic tree. Invariants: every
// failure is of the invalid kind; only an object decodes into the record; a
// tree decoded once prints as JSON that decodes again to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/decode.h"

namespace {

struct Inner {
  std::string name;
  int count = 0;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("name", &Inner::name),
                           json::Member("count", &Inner::count));
  }
};

struct Body {
  std::string path;
  bool flag = false;
  int64_t signed_id = 0;
  uint64_t id = 0;
  int small = 0;
  uint8_t tiny = 0;
  double ratio = 0;
  std::optional<std::string> maybe_name;
  std::optional<uint64_t> maybe_id;
  json::Presence<bool> basic;
  json::Presence<std::string> label;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::map<std::string, int64_t> counts;
  Inner inner;
  json::Value raw;
  static constexpr auto JsonMembers() {
    return std::make_tuple(
        json::Member("path", &Body::path), json::Member("flag", &Body::flag),
        json::Member("signed_id", &Body::signed_id), json::Member("id", &Body::id),
        json::Member("small", &Body::small), json::Member("tiny", &Body::tiny),
        json::Member("ratio", &Body::ratio), json::Member("maybe_name", &Body::maybe_name),
        json::Member("maybe_id", &Body::maybe_id), json::Member("basic", &Body::basic),
        json::Member("label", &Body::label), json::Member("tags", &Body::tags),
        json::Member("items", &Body::items), json::Member("counts", &Body::counts),
        json::Member("inner", &Body::inner), json::Member("raw", &Body::raw));
  }
};

void CheckFailure(const base::Status& st) {
  if (!st.ok() && st.kind() != base::ErrorKind::kInvalid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  Body record;
  base::Status record_status = json::DecodeBody(body, &record);
  CheckFailure(record_status);
  Body strict;
  CheckFailure(json::DecodeBody(body, &strict, {.reject_unknown_keys = true}));

  json::Value tree;
  base::Status tree_status = json::DecodeValue(body, &tree);
  CheckFailure(tree_status);
  // A record takes an object only. (The tree may still fail where the record
  // did not: a number too large for a double under a key the record ignores.)
  if (record_status.ok()) {
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') std::abort();
    if (tree_status.ok() && !tree.is_object()) std::abort();
  }

  if (tree_status.ok()) {
    std::string printed =
        tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    json::Value again;
    if (!json::DecodeValue(printed, &again).ok()) std::abort();
    if (again.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) != printed) {
      std::abort();
    }
  }

  std::vector<Inner> list;
  CheckFailure(json::DecodeBody(body, &list));
  return 0;
}
