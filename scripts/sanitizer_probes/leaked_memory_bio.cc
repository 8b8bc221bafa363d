// Leaks a memory BIO that this code made (BIO_new allocates inside the
// crypto library). The leak check must report it.
#include <openssl/bio.h>

#include <thread>

namespace {

// Made and dropped on a thread of its own, so no stale copy of the pointer
// is left on a stack or in a register the leak check still scans.
void LeakOneBio() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) BIO_puts(bio, "disc");
}

}  // namespace

int main() {
  std::thread(LeakOneBio).join();
  return 0;
}
