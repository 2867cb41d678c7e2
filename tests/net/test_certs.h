// Certificates made at test time for the loopback TLS servers: a private certificate authority
// and server certificates it signs, with chosen names and validity. Nothing is written to disk.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

// A certificate and its private key, both PEM.
struct ServerIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct CertRequest {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(1);
};

class TestCA {
 public:
  // A self-signed CA (ECDSA P-256) valid from an hour ago for a day.
  explicit TestCA(const std::string& common_name = "tavrin test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate signed by this CA (fresh P-256 key, serverAuth, the given names as
  // subjectAltName entries).
  ServerIdentity Issue(const CertRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// Certificates for "localhost" and 127.0.0.1 as the TLS tests use them.
struct LoopbackCerts {
  TestCA ca;
  ServerIdentity good;        // localhost, 127.0.0.1
  ServerIdentity other_name;  // other.test only
  ServerIdentity expired;     // localhost, 127.0.0.1; ended an hour ago
  LoopbackCerts();
};

// One set per test process, made on first use.
const LoopbackCerts& SharedLoopbackCerts();

}  // namespace tavrin::testing
