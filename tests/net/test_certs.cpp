/*
 * Builds a certificate authority and server certificates in memory with OpenSSL and exports them
 * as PEM text. TestCA keeps its key and self-signed certificate in Impl; each Issue call makes a
 * new key, fills in a certificate and signs it with the CA key. NewCert sets the fields common to
 * both kinds, AddExtension adds what differs, and Sign must come last because the signature covers
 * everything before it. Failures caught by Check surface as exceptions.
 */
#include "tests/net/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavrin::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// The context supplies the certificates from which values such as "hash" and "keyid" are computed,
// so the subject's public key must be set before this is called for a key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // Position -1 appends. The certificate stores its own copy, so ext is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid over the given offsets from now; signed by
// `issuer_key` with `issuer` as issuer name (self-signed when issuer is null).
X509Ptr NewCert(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds not_before,
                std::chrono::seconds not_after, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, a first byte of 0xff becomes 0x7f and the positive number needs no
  // extra leading zero byte in DER, so it fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds from now and may be negative: minus one hour is -3600.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so adding the entry changes the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is the certificate's own subject, which is why the subject
  // is filled in first.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A null issuer marks a CA. Its subject key identifier is what Issue later refers to as the
  // authority key identifier.
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature's size, so success is any positive value and not just 1.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
}

template <typename WriteFn>
std::string ToPem(WriteFn write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

struct TestCA::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

TestCA::TestCA(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCert(impl_->key.get(), common_name, -std::chrono::hours(1),
                        std::chrono::hours(24), nullptr, nullptr);
  Sign(impl_->cert.get(), impl_->key.get());
  cert_pem_ = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, impl_->cert.get()); });
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
TestCA::~TestCA() = default;

ServerIdentity TestCA::Issue(const CertRequest& request) const {
  PkeyPtr key = NewKey();
  const std::string cn = request.dns_names.empty() ? std::string("server") : request.dns_names[0];
  X509Ptr cert = NewCert(key.get(), cn, request.not_before, request.not_after, impl_->cert.get(),
                         impl_->key.get());
  AddExtension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : request.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : request.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  Sign(cert.get(), impl_->key.get());

  ServerIdentity id;
  id.cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // No cipher and no passphrase: the key is written unencrypted, so the server can load it without
  // a prompt.
  id.key_pem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return id;
}

// Works because ca is declared before the identities and members are constructed in declaration
// order. The expired one was valid from two hours ago until one hour ago.
LoopbackCerts::LoopbackCerts()
    : good(ca.Issue({{"localhost"}, {"127.0.0.1"}})),
      other_name(ca.Issue({{"other.test"}, {}})),
      expired(ca.Issue(
          {{"localhost"}, {"127.0.0.1"}, -std::chrono::hours(2), -std::chrono::hours(1)})) {}

const LoopbackCerts& SharedLoopbackCerts() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const LoopbackCerts certs;
  return certs;
}

}  // namespace tavrin::testing
