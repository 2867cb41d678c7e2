// The certificate of a DTLS endpoint and the fingerprints that authenticate it.
//
// WebRTC endpoints use self-signed certificates; the peer is authenticated by comparing the
// certificate's digest with the fingerprint in the remote session description (RFC 8122).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tavrin::rtc {

// A certificate fingerprint as the session description carries it: the hash function name
// ("sha-256") and the digest as upper-case hex byte pairs separated by colons.
struct DtlsFingerprint {
  std::string algorithm;
  std::string value;

  // Parses the value of an "a=fingerprint:" attribute ("sha-256 AB:CD:...").
  static Result<DtlsFingerprint> Parse(std::string_view attribute);
  // "sha-256 AB:CD:..."
  std::string ToString() const { return algorithm + " " + value; }
  // Compares algorithm and value without regard to letter case.
  bool Matches(const DtlsFingerprint& other) const;
};

// Computes the fingerprint of `cert` with the named hash ("sha-1", "sha-224", "sha-256",
// "sha-384", "sha-512").
Result<DtlsFingerprint> ComputeFingerprint(X509* cert, std::string_view algorithm);

// An ECDSA P-256 key and a self-signed certificate for it. Immutable once made; share it freely.
class DtlsCertificate {
 public:
  // A new key pair and a certificate with a random serial number, valid from one day ago for 30
  // days.
  static Result<std::shared_ptr<const DtlsCertificate>> Generate();

  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // The SHA-256 fingerprint, as the local session description shows it.
  const DtlsFingerprint& fingerprint() const { return fingerprint_; }

  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }

 private:
  DtlsCertificate(EVP_PKEY* key, X509* cert, DtlsFingerprint fp)
      : key_(key), cert_(cert), fingerprint_(std::move(fp)) {}
  EVP_PKEY* key_;
  X509* cert_;
  DtlsFingerprint fingerprint_;
};

}  // namespace tavrin::rtc
