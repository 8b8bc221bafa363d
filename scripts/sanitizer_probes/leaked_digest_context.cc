// Leaks a digest context that this code made: the allocation happens inside
// the crypto library (EVP_MD_CTX_new), its owner is here. The leak check must
// report it; a rule for the library's own state must not hide it.
#include <openssl/evp.h>

int main() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) return 2;
  const char bytes[] = "disc";
  EVP_DigestUpdate(context, bytes, sizeof bytes - 1);
  context = nullptr;  // never freed
  return 0;
}
