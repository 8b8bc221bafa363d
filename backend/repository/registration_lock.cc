#include "repository/registration_lock.h"

namespace repository {

RegistrationLock& registrationLock() {
  static auto* lock = new RegistrationLock();  // lives to the end of the process
  return *lock;
}

}  // namespace repository
