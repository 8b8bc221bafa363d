#include "repository/registration_lock.h"

namespace repository {

RegistrationLock& ProcessRegistrationLock() {
  static auto* lock = new RegistrationLock();  // lives to the end of the process
  return *lock;
}

}  // namespace repository
