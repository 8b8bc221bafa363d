/*
 * Builds gRPC TLS client credentials from PEM files and dials the gateway channel, then waits
 * until that channel is ready. readWholeFile reads each file whole and pemCertificates parses its
 * certificate blocks. certificatesAsPEM re-encodes them, so only blocks that parse as certificates
 * reach gRPC. The private key is parsed, checked against the chain's first certificate and written
 * back out as PEM, and buffers that held it are wiped with OPENSSL_cleanse. dialConn takes its
 * target from the environment or from settings and adds the gate's interceptor; waitUntilReady
 * then loops until the channel is READY or shut down, or the context ends.
 */
#include "platform-api/dial.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "settings/settings.h"

namespace platform_api {
namespace {

// These deleters let unique_ptr free each OpenSSL object with that library's own free function.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key material read from disk is wiped before its memory is released.
class SecretText {
 public:
  SecretText() = default;
  // The held text is overwritten before std::string releases its buffer; an empty text has nothing
  // to wipe.
  ~SecretText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  // Copying is deleted so the key text has one owner, and that owner wipes it.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

std::string lowerFirst(std::string s) {
  // Only an ASCII capital first letter is lowered, e.g. "No such file or directory" becomes "no
  // such file or directory"; any other text is returned unchanged.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "open <path>: <reason>", with the kind following errno.
base::Status openError(const std::string& path, int err) {
  std::string message = "open " + path + ": " + lowerFirst(strerror(err));
  // ENOENT and ENOTDIR map to NotFound, EACCES and EPERM to Permission, and any other errno to
  // IOError.
  if (err == ENOENT || err == ENOTDIR) return base::NotFoundError(std::move(message));
  if (err == EACCES || err == EPERM) return base::PermissionError(std::move(message));
  return base::IOError(std::move(message));
}

base::Status readWholeFile(const std::string& path, std::string* out) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return openError(path, errno);
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    // The file is read in 16 KiB chunks until read returns 0 at end of file; EINTR repeats the
    // read, and any other error fails.
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first so the calls that follow cannot change it before strerror reads it.
      const int err = errno;
      // The stack buffer may hold key bytes, so it is wiped on the error path as well as at the
      // normal end.
      OPENSSL_cleanse(buf, sizeof(buf));
      return base::IOError("read " + path + ": " + lowerFirst(strerror(err)));
    }
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  // The swap hands the data to the caller; `data` then holds the caller's previous contents of
  // *out, which are wiped before they are freed.
  out->swap(data);
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  return base::Status::Ok();
}

// Every "CERTIFICATE" block of a PEM text that parses, in file order; other
// blocks and text between blocks are skipped.
std::vector<X509Ptr> pemCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  // This is a read-only memory BIO over the text; if it cannot be made, the result is an empty
  // list, which callers report as no certificate found.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data for each block, and each pass frees all three.
    // Any return other than 1 ends the scan.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      // A block named CERTIFICATE whose DER body does not parse is skipped without an error.
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) certs.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block body may be key material, so it is cleared as it is freed.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return certs;
}

// Refuses to prompt for a pass phrase: an encrypted key cannot be used.
int noPassphrase(char*, int, int, void*) { return -1; }

base::StatusOr<std::string> certificatesAsPEM(const std::vector<X509Ptr>& certs) {
  // The certificates are written one after another, so the output holds only the parsed
  // certificates, in input order.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr) return base::InternalError("out of memory");
  for (const X509Ptr& cert : certs) {
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      ERR_clear_error();
      return base::InternalError("encode certificate failed");
    }
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before `out` frees it.
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

struct KeyPair {
  std::string cert_chain;  // PEM
  SecretText private_key;  // PEM
};

// The app's certificate chain and its private key, which must belong to the
// chain's first certificate.
base::Status loadKeyPair(const std::string& cert_path, const std::string& key_path, KeyPair* pair) {
  std::string cert_pem;
  RETURN_IF_ERROR(readWholeFile(cert_path, &cert_pem));
  SecretText key_pem;
  RETURN_IF_ERROR(readWholeFile(key_path, &key_pem.text()));

  // The chain keeps file order; its first certificate is the one the key is checked against.
  std::vector<X509Ptr> chain = pemCertificates(cert_pem);
  if (chain.empty()) {
    return base::InvalidError("load key pair: no certificate found in " + cert_path);
  }
  BioPtr key_bio(BIO_new_mem_buf(key_pem.text().data(), static_cast<int>(key_pem.text().size())));
  // With noPassphrase, an encrypted key fails to load instead of prompting, which yields the "no
  // usable private key" error.
  PkeyPtr key(key_bio == nullptr
                  ? nullptr
                  : PEM_read_bio_PrivateKey(key_bio.get(), nullptr, noPassphrase, nullptr));
  // The error queue is cleared whatever the result, so no stale entries are left for later OpenSSL
  // calls.
  ERR_clear_error();
  if (key == nullptr) {
    return base::InvalidError("load key pair: no usable private key found in " + key_path);
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::InvalidError("load key pair: private key " + key_path +
                              " does not match certificate " + cert_path);
  }

  ASSIGN_OR_RETURN(pair->cert_chain, certificatesAsPEM(chain));
  // The key is written without a cipher or pass phrase, so gRPC receives an unencrypted PEM key.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return base::InternalError("load key pair: encode private key failed");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  pair->private_key.text().assign(data, static_cast<size_t>(len));
  // The BIO's copy of the key is wiped before the BIO frees it; the copy that is kept lives in the
  // SecretText.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return base::Status::Ok();
}

// How long one wait for a state change lasts at most, so that the end of the
// caller's context is noticed soon even when it has no deadline.
constexpr std::chrono::milliseconds kStateWaitSlice(50);

base::StatusOr<std::shared_ptr<grpc::Channel>> waitUntilReady(
    const base::Context& ctx, std::shared_ptr<grpc::Channel> channel) {
  for (;;) {
    // The context is checked before the state, so a context that has already ended returns its
    // error even when the channel is ready.
    if (base::Status err = ctx.Err(); !err.ok()) return err;
    // Asking with try_to_connect starts an attempt when the channel is idle;
    // after a failed attempt the channel retries by itself with backoff.
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      return base::IOError("grpc: the client connection is closing");
    }
    auto wake = base::Context::Clock::now() + kStateWaitSlice;
    // The wait ends at the earlier of 50 ms from now and the context's deadline, e.g. a deadline
    // 20 ms away gives a 20 ms wait.
    if (const auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
    // `wake` is on base::Context::Clock but gRPC takes a system_clock time, so the remaining
    // duration is carried over, clamped at zero when the deadline has already passed.
    const auto until =
        std::chrono::system_clock::now() +
        std::max(wake - base::Context::Clock::now(), base::Context::Clock::duration::zero());
    // This returns on a state change or at `until`; its result is not needed because the next
    // round reads the state again.
    channel->WaitForStateChange(state, until);
  }
}

}  // namespace

base::StatusOr<DialOption> BuildClientCredOption(const std::string& caCrt,
                                                 const std::string& appKey,
                                                 const std::string& appCrt) {
  KeyPair pair;
  // loadKeyPair takes the certificate path first and the key path second, the reverse of this
  // function's parameter order.
  RETURN_IF_ERROR(loadKeyPair(appCrt, appKey, &pair));

  std::string bundle;
  RETURN_IF_ERROR(readWholeFile(caCrt, &bundle));
  // Only the bundle's certificates are kept and re-encoded, so its other PEM blocks never reach
  // gRPC.
  const std::vector<X509Ptr> roots = pemCertificates(bundle);
  if (roots.empty()) return base::InvalidError("no certificate found in CA bundle " + caCrt);
  ASSIGN_OR_RETURN(std::string roots_pem, certificatesAsPEM(roots));

  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots_pem);
  options.pem_private_key = pair.private_key.text();
  options.pem_cert_chain = std::move(pair.cert_chain);
  DialOption cred = grpc::SslCredentials(options);
  // This copy of the key in the options is wiped right after SslCredentials returns, whether or
  // not it built credentials.
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  if (cred == nullptr) return base::InternalError("build transport credentials failed");
  return cred;
}

base::StatusOr<std::shared_ptr<grpc::Channel>> dialConn(const base::Context& ctx,
                                                        const DialOption& cred,
                                                        const std::shared_ptr<CallGate>& gate) {
  std::string target;
  DialOption transport;
  // When the override is set, plain-text credentials are used and `cred` is not looked at, so a
  // null `cred` is accepted then.
  if (const char* address = std::getenv(kGatewayAddressEnv); address != nullptr && *address) {
    target = address;
    transport = grpc::InsecureChannelCredentials();
  } else {
    // Without the override, a null `cred` is rejected before any channel is made.
    if (cred == nullptr) return base::InvalidError("dial gateway: no transport credentials");
    target = settings::Get().GatewaySocketTarget();
    transport = cred;
  }
  // Default channel arguments, as grpc::CreateChannel uses them.
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> gates;
  // The gate's interceptor factory is the only one the channel gets.
  gates.push_back(gate->InterceptorFactory());
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      target, transport, grpc::ChannelArguments(), std::move(gates));
  if (channel == nullptr) return base::InternalError("dial gateway: cannot create channel");
  // Creating the channel does not itself connect; waitUntilReady drives the connection attempts.
  return waitUntilReady(ctx, std::move(channel));
}

}  // namespace platform_api
