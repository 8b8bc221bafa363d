#include "repository/registry_memo.h"

#include <string>
#include <utility>

#include "base/shared_slot.h"

namespace repository {
namespace {

// The rows of one query, read in `order` while the file at `main.path` was in
// `main.state` (before and after the query alike).
struct RegistryMemo {
  MainDBFile main;
  std::string order;
  std::shared_ptr<const std::vector<models::Repository>> rows;
};

// The last memo. The memo itself is immutable: a reader takes the pointer
// and compares it, a writer swaps in a new one. Two listings that read at
// once may swap in turn; each memo stands for its own state, so whichever
// stays is right for the file it names.
base::SharedSlot<const RegistryMemo>& Slot() {
  static auto* slot =
      new base::SharedSlot<const RegistryMemo>();  // lives to the end of the process
  return *slot;
}

bool Holds(const RegistryMemo& memo, const MainDBFile& now, std::string_view order) {
  return memo.order == order && memo.main.path == now.path && memo.main.state == now.state;
}

}  // namespace

base::StatusOr<RegistryRows> ListRegistryRows(orm::Conn& main_db, std::string_view order) {
  std::optional<MainDBFile> before = ExamineMainDBFile(main_db);
  if (before) {
    std::shared_ptr<const RegistryMemo> memo = Slot().Get();
    if (memo && Holds(*memo, *before, order)) return RegistryRows{memo->rows, std::move(before)};
  }

  base::StatusOr<std::vector<models::Repository>> found =
      main_db.Find<models::Repository>("", {}, order);
  if (!found.ok()) return found.status();
  RegistryRows out;
  out.rows = std::make_shared<const std::vector<models::Repository>>(std::move(found).value());
  // The state after the query is the one the rest of the listing checks
  // against, as it was before the rows had a memo.
  out.main = ExamineMainDBFile(main_db);
  if (before && out.main && before->path == out.main->path && before->state == out.main->state) {
    Slot().Set(std::make_shared<const RegistryMemo>(
        RegistryMemo{std::move(*before), std::string(order), out.rows}));
  }
  return out;
}

}  // namespace repository
