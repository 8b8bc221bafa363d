/*
 * Cleans, joins and splits "/"-separated paths by text alone. Clean does the main work: Join glues
 * its non-empty elements and hands them to Clean, Dir cleans what comes before the last slash, and
 * Rel cleans both inputs before walking them element by element. Base and Ext only scan the last
 * element.
 */
#include "base/path.h"

namespace base {
namespace {

// Empty elements are skipped, so they add no doubled separator, and an all-empty input gives ""
// rather than Clean's ".". For example, {"/", "a"} joins to "//a", which Clean turns into "/a".
template <typename Container>
std::string JoinElements(const Container& elements) {
  std::string joined;
  bool any = false;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) may not be backtracked over: the root, or leading "..".
  size_t dotdot = 0;
  // A rooted path keeps its "/", and dotdot starts past it, so no ".." can remove the root: "/.."
  // stays "/".
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // For "abc/def/..", w walks back from the last 'f' to the slash at index 3 and the resize
      // leaves "abc". For "abc/..", w stops at dotdot 0 and leaves "".
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  return JoinElements(elements);
}
std::string Join(const std::vector<std::string_view>& elements) { return JoinElements(elements); }
std::string Join(const std::vector<std::string>& elements) { return JoinElements(elements); }

StatusOr<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const auto cannot = [&] {
    return InvalidError("Rel: can't make " + std::string(target_path) + " relative to " +
                        std::string(base_path));
  };
  std::string base = Clean(base_path);
  const std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  // With base "." every target lies below it, so base becomes zero elements. Base "." and target
  // "a/b" then give "a/b" whole.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();

  // Position base[b0, bi) and targ[t0, ti) at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // The loop ends at the first differing pair. Because targ differs from base, one of them runs
  // out first and its empty element differs. With base "a/b/c" and target "a/c/d", "a" matches,
  // then "b" and "c" differ with b0 = t0 = 2.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // This can only be a leading ".." left by Clean. Climbing above it would need to know what it
  // names, so base "../.." with target ".." fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up past each before going down.
    std::string out = "..";
    // Each remaining base element costs one "..". The remainder "b/c" has one slash and gives
    // "../..", then the target's "c/d" follows.
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

// Trailing slashes go first, so "/home/u/" gives "u". A path made only of slashes empties and
// returns "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Clean("");
  // Keeping the slash lets "/foo" clean to "/" rather than to "."; "x/" gives "x".
  return Clean(path.substr(0, slash + 1));
}

// The scan stops at the last slash, so a dot in a directory name such as "a.dir/b" is never taken.
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace base
