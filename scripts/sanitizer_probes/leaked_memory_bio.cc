// Leaks a memory BIO that this code made (BIO_new allocates inside the
// crypto library). The leak check must report it.
#include <openssl/bio.h>

int main() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || BIO_puts(bio, "disc") != 4) return 2;
  bio = nullptr;  // never freed
  return 0;
}
