// For tests that talk TLS to a test gateway: certificates made at test time
// with the openssl command line. Header-only, so tests of any folder can use
// it with the gateway client library alone.
//
//   platform_api::testing::TestPKI pki;
//   ASSERT_EQ(platform_api::testing::MakeTestPKI(dir, &pki), "");
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace platform_api::testing {

// Paths of PEM files in one directory.
struct TestPKI {
  std::string ca_crt, ca_key;                          // the trusted CA
  std::string other_ca_crt, other_ca_key;              // a second CA that nobody trusts
  std::string server_crt, server_key;                  // "localhost", issued by the CA
  std::string other_name_crt, other_name_key;          // "other.example", by the CA
  std::string foreign_server_crt, foreign_server_key;  // "localhost", by the other CA
  std::string client_crt, client_key;                  // the app, by the CA
  std::string foreign_client_crt, foreign_client_key;  // an app, by the other CA
  std::string stray_key;                               // a key of no certificate
};

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

namespace internal {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline constexpr char kOpenSSLConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[other_name_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
)";

}  // namespace internal

// Makes every file of `pki` in `dir` (which must exist). Returns "" on
// success, else what openssl said.
inline std::string MakeTestPKI(const std::string& dir, TestPKI* pki) {
  using internal::Quote;
  const std::string config = dir + "/openssl.cnf";
  const std::string log = dir + "/openssl.log";
  if (!WriteTextFile(config, internal::kOpenSSLConfig)) return "cannot write " + config;
  const std::string newkey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  int serial = 1;
  std::string failure;
  auto run = [&](const std::string& args) {
    if (!failure.empty()) return;
    const std::string cmd = "openssl " + args + " >>" + Quote(log) + " 2>&1";
    if (std::system(cmd.c_str()) != 0) failure = cmd + "\n" + ReadTextFile(log);
  };
  auto ca = [&](const std::string& name, const std::string& cn, std::string* crt,
                std::string* key) {
    *crt = dir + "/" + name + ".crt";
    *key = dir + "/" + name + ".key";
    run("req -config " + Quote(config) + " -x509 -extensions ca_ext" + newkey + " -keyout " +
        Quote(*key) + " -out " + Quote(*crt) + " -days 2 -subj " + Quote("/CN=" + cn));
  };
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext,
                  const std::string& ca_crt, const std::string& ca_key, std::string* crt,
                  std::string* key) {
    *crt = dir + "/" + name + ".crt";
    *key = dir + "/" + name + ".key";
    const std::string csr = dir + "/" + name + ".csr";
    run("req -config " + Quote(config) + " -new" + newkey + " -keyout " + Quote(*key) + " -out " +
        Quote(csr) + " -subj " + Quote("/CN=" + cn));
    run("x509 -req -in " + Quote(csr) + " -CA " + Quote(ca_crt) + " -CAkey " + Quote(ca_key) +
        " -set_serial " + std::to_string(serial++) + " -days 2 -extfile " + Quote(config) +
        " -extensions " + ext + " -out " + Quote(*crt));
  };
  ca("ca", "test platform ca", &pki->ca_crt, &pki->ca_key);
  ca("other-ca", "another ca", &pki->other_ca_crt, &pki->other_ca_key);
  leaf("server", "localhost", "server_ext", pki->ca_crt, pki->ca_key, &pki->server_crt,
       &pki->server_key);
  leaf("other-name", "other.example", "other_name_ext", pki->ca_crt, pki->ca_key,
       &pki->other_name_crt, &pki->other_name_key);
  leaf("foreign-server", "localhost", "server_ext", pki->other_ca_crt, pki->other_ca_key,
       &pki->foreign_server_crt, &pki->foreign_server_key);
  leaf("client", "test app", "client_ext", pki->ca_crt, pki->ca_key, &pki->client_crt,
       &pki->client_key);
  leaf("foreign-client", "test app", "client_ext", pki->other_ca_crt, pki->other_ca_key,
       &pki->foreign_client_crt, &pki->foreign_client_key);
  pki->stray_key = dir + "/stray.key";
  run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Quote(pki->stray_key));
  return failure;
}

}  // namespace platform_api::testing
