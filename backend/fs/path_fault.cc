/*
 * Attaches and tests two fixed error details, so the errno behind a status stays visible after its
 * kind and message have been set or wrapped.
 */
#include "fs/path_fault.h"

#include <cerrno>
#include <utility>

namespace fs {
namespace {

constexpr base::ErrorDetail kNameTooLong{"file name too long"};
constexpr base::ErrorDetail kLinkLoop{"link loop"};

}  // namespace

base::Status withPathFaultDetail(base::Status status, int err) {
  if (err == ENAMETOOLONG) return status.WithDetail(kNameTooLong);
  if (err == ELOOP) return status.WithDetail(kLinkLoop);
  return status;
}

bool isNameTooLong(const base::Status& status) { return status.HasDetail(kNameTooLong); }

bool isLinkLoop(const base::Status& status) { return status.HasDetail(kLinkLoop); }

}  // namespace fs
