// Leaks a digest context that this code made: the allocation happens inside
// the crypto library (EVP_MD_CTX_new), its owner is here. The leak check must
// report it; a rule for the library's own state must not hide it.
#include <openssl/evp.h>

#include <thread>

namespace {

// Made and dropped on a thread of its own, so no stale copy of the pointer
// is left on a stack or in a register the leak check still scans.
void LeakOneDigestContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) return;
  const char bytes[] = "disc";
  EVP_DigestUpdate(context, bytes, sizeof bytes - 1);
}

}  // namespace

int main() {
  std::thread(LeakOneDigestContext).join();
  return 0;
}
