/*
 * Creates self-signed P-256 certificates and handles the fingerprints that stand in for a
 * certificate authority. Parse() normalizes a textual fingerprint and ComputeFingerprint() derives
 * one from a certificate in the same form, so Matches() can compare the two as strings. Generate()
 * builds and signs a certificate, fingerprints it and hands the OpenSSL objects to a
 * DtlsCertificate, which frees them.
 */
#include "rtc/dtls/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/strings.h"

namespace tavrin::rtc {
namespace {

// Returns null for an unknown name, which ComputeFingerprint() turns into an error.
const EVP_MD* DigestByName(std::string_view name) {
  const std::string n = ToLowerAscii(name);
  if (n == "sha-1") return EVP_sha1();
  if (n == "sha-224") return EVP_sha224();
  if (n == "sha-256") return EVP_sha256();
  if (n == "sha-384") return EVP_sha384();
  if (n == "sha-512") return EVP_sha512();
  return nullptr;
}

// These deleters let Generate() return early at any step without leaking what it has already
// allocated.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

}  // namespace

Result<DtlsFingerprint> DtlsFingerprint::Parse(std::string_view attribute) {
  const auto space = attribute.find(' ');
  if (space == std::string_view::npos || space == 0) {
    return Error("malformed fingerprint attribute");
  }
  DtlsFingerprint fp{ToLowerAscii(attribute.substr(0, space)),
                     std::string(attribute.substr(space + 1))};
  while (!fp.value.empty() && (fp.value.back() == ' ' || fp.value.back() == '\r')) {
    fp.value.pop_back();
  }
  if (fp.value.empty()) return Error("malformed fingerprint attribute");
  // Every third character must be a colon and the others hex digits. A well-formed value has
  // length 3n - 1: "AB:CD" has 5 and passes, while "AB:" and "AB:C" pass this loop but fail the
  // length test after it. The digest length is not checked against the algorithm.
  for (size_t i = 0; i < fp.value.size(); ++i) {
    const char c = fp.value[i];
    const bool want_colon = i % 3 == 2;
    if (want_colon ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) {
      return Error("malformed fingerprint attribute");
    }
  }
  if (fp.value.size() % 3 != 2) return Error("malformed fingerprint attribute");
  fp.value = ToUpperAscii(fp.value);
  return fp;
}

bool DtlsFingerprint::Matches(const DtlsFingerprint& other) const {
  return EqualsIgnoreCase(algorithm, other.algorithm) && EqualsIgnoreCase(value, other.value);
}

Result<DtlsFingerprint> ComputeFingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (md == nullptr) return Error("unsupported fingerprint algorithm");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return Error("could not digest certificate");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  // Two digits per byte plus separators: a 32-byte SHA-256 digest becomes 95 characters.
  value.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) value.push_back(':');
    value.push_back(kHex[digest[i] >> 4]);
    value.push_back(kHex[digest[i] & 0xf]);
  }
  return DtlsFingerprint{ToLowerAscii(algorithm), std::move(value)};
}

Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::Generate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Error("could not generate certificate key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Error("could not allocate certificate");

  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Error("could not draw certificate serial");
  }
  serial_bytes[0] &= 0x7f;  // keep the serial positive
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // A random common name; the peer authenticates the certificate by its fingerprint only.
  unsigned char cn_bytes[6];
  if (RAND_bytes(cn_bytes, sizeof cn_bytes) != 1) return Error("could not draw certificate name");
  std::string cn = "tavrin-";
  for (unsigned char b : cn_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    cn.push_back(kHex[b >> 4]);
    cn.push_back(kHex[b & 0xf]);
  }

  // The name belongs to the certificate and is not freed here. Using it as issuer too makes the
  // certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failing step, including a null serial. Version 2 is the encoding
  // of X.509 v3. Signing must come last, because the signature covers the fields set before it.
  // Starting validity a day back tolerates a peer whose clock runs behind.
  const bool ok = serial && X509_set_version(cert.get(), 2) == 1 &&
                  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr &&
                  X509_set_pubkey(cert.get(), key.get()) == 1 &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                             -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 &&
                  X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Error("could not build certificate");

  auto fp = ComputeFingerprint(cert.get(), "sha-256");
  if (!fp) return fp.error();
  // Both release() calls pass ownership to the new object. The constructor is private, so
  // make_shared cannot be used.
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(key.release(), cert.release(), std::move(*fp)));
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace tavrin::rtc
