// Certificates for tests, made when the test runs: a certificate authority and
// a server certificate it signs, with the host names and addresses the test
// names, written as PEM files into the test's folder. A client trusts the
// authority when SSL_CERT_FILE names its file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qtest {

struct TestCertFiles {
  std::string caCert;     // the authority's certificate (what a client trusts)
  std::string serverCert; // the server's certificate
  std::string serverKey;  // and its private key
};

namespace sslTestDetail {

inline EVP_PKEY *NewKey() {
  return EVP_EC_gen("P-256");
}

inline bool AddExt(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return false;
  }
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with the common name, signed by issuerKey (itself when
// issuer is NULL).
inline X509 *MakeCert(EVP_PKEY *key, const std::string &commonName, X509 *issuer,
                      EVP_PKEY *issuerKey, long serial, const std::string &altNames) {
  X509 *cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509 *signer = issuer != nullptr ? issuer : cert;
  bool ok;
  if (issuer == nullptr) {
    ok = AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert, signer, NID_authority_key_identifier, "keyid") &&
         (altNames.empty() || AddExt(cert, signer, NID_subject_alt_name, altNames));
  }
  if (!ok || X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

inline bool WriteCert(const std::string &path, X509 *cert) {
  FILE *f = fopen(path.c_str(), "w");
  bool ok = f != nullptr && PEM_write_X509(f, cert) == 1;
  return f != nullptr && fclose(f) == 0 && ok;
}

inline bool WriteKey(const std::string &path, EVP_PKEY *key) {
  FILE *f = fopen(path.c_str(), "w");
  bool ok = f != nullptr &&
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return f != nullptr && fclose(f) == 0 && ok;
}

} // namespace sslTestDetail

// Writes prefix + "ca.pem", prefix + "server.pem" and prefix + "server.key".
// names are subjectAltName entries ("DNS:localhost", "IP:127.0.0.1").
inline bool MakeTestCertificates(const std::string &prefix, const std::vector<std::string> &names,
                                 TestCertFiles *files) {
  using namespace sslTestDetail;
  std::string alt;
  for (const std::string &n : names) {
    alt += (alt.empty() ? "" : ",") + n;
  }
  EVP_PKEY *caKey = NewKey();
  EVP_PKEY *serverKey = NewKey();
  X509 *ca = caKey != nullptr ? MakeCert(caKey, "Qorvex Test Authority", nullptr, caKey, 1, "")
                              : nullptr;
  X509 *server = ca != nullptr && serverKey != nullptr
                     ? MakeCert(serverKey, "qorvex test server", ca, caKey, 2, alt)
                     : nullptr;
  files->caCert = prefix + "ca.pem";
  files->serverCert = prefix + "server.pem";
  files->serverKey = prefix + "server.key";
  bool ok = server != nullptr && WriteCert(files->caCert, ca) &&
            WriteCert(files->serverCert, server) && WriteKey(files->serverKey, serverKey);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return ok;
}

} // namespace qtest
