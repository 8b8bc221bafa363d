// The lexical path normalizers on arbitrary text. Invariants: a result never
// leaves its root: it never begins with "..", it is clean, and joined to its
// storage root it stays inside; a source path's relative part is never
// absolute; failures are of the invalid kind.
//
// A repository root path may come out absolute: only one leading "/" is cut
// before cleaning, so "//a/../b" gives "/b". Every caller joins it to the
// storage root (base::Join), which keeps it inside, as checked here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "fs/source_path.h"
#include "records/record_path.h"
#include "settings/settings.h"

namespace {

constexpr std::string_view kRepoRoot = "/srv/repo";

bool StartsWithDotDot(std::string_view p) { return p == ".." || p.substr(0, 3) == "../"; }

// `path` is `root` or below it, element-wise. (isPathWithinRoot is stricter:
// it also refuses names that merely begin with "..", such as "..x".)
bool Inside(std::string_view root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void CheckRelative(const std::string& rel) {
  if (base::IsAbs(rel) || StartsWithDotDot(rel)) std::abort();
  if (!rel.empty() && base::Clean(rel) != rel) std::abort();
}

// A root path below the storage root kRepoRoot stands for.
void CheckRootPath(const std::string& rel) {
  if (StartsWithDotDot(rel)) std::abort();
  if (!rel.empty() && base::Clean(rel) != rel) std::abort();
  if (!Inside(kRepoRoot, base::Join({kRepoRoot, rel}))) std::abort();
}

void CheckFailure(const base::Status& st) {
  if (st.kind() != base::ErrorKind::kInvalid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  settings::Settings s;
  s.platform_root = "/fuzz-root";
  settings::OverrideForTesting(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool allow_empty : {false, true}) {
    auto root = fs::normalizeRepoRootPath(text, allow_empty);
    if (root.ok()) {
      CheckRootPath(*root);
      if (!allow_empty && root->empty()) std::abort();
    } else {
      CheckFailure(root.status());
    }
  }

  auto browse = fs::normalizeBrowseRelativePath(text);
  if (browse.ok()) {
    CheckRootPath(*browse);
    if (*browse == "/") std::abort();
  } else {
    CheckFailure(browse.status());
  }

  auto device = fs::normalizeExternalDeviceName(text);
  if (device.ok()) {
    if (device->empty() || *device == "." || *device == ".." || *device == "RemoteFS") std::abort();
    if (device->find_first_of("/\\") != std::string::npos) std::abort();
  } else {
    CheckFailure(device.status());
  }

  const std::string home = settings::Get().HomeRoot();
  auto source = fs::resolveInternalSourcePath(text);
  if (source.ok()) {
    CheckRelative(source->rel);
    if (source->rel.empty() || source->rel == ".") std::abort();
    if (source->abs != base::Clean(source->abs)) std::abort();
    if (source->abs.compare(0, home.size() + 1, home + "/") != 0) std::abort();
    if (source->abs != home + "/" + source->rel) std::abort();
  } else {
    CheckFailure(source.status());
  }

  auto record =
      records::resolveRepoISOAbsPathIf(kRepoRoot, text, [](const std::string&) { return true; });
  if (record.ok()) {
    if (!Inside(kRepoRoot, *record)) std::abort();
    if (!base::IsAbs(*record)) std::abort();
  } else {
    CheckFailure(record.status());
  }
  return 0;
}
