/*
 * Ties a TLS client session to the peer it is meant to reach and words the error when the
 * handshake fails. SetTlsPeerName has to run before the handshake, because it sets the name that
 * OpenSSL checks during verification. TlsHandshakeError reads the verification result of the same
 * session afterwards.
 */
#include "net/tls_client.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tavrin::net {
namespace {

// Takes an IPv6 address without brackets, the form URL::host has; the buffer is large enough for
// either family.
bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Error SetTlsPeerName(SSL* ssl, const std::string& host) {
  const bool address = IsAddress(host);
  if (!address && !SSL_set_tlsext_host_name(ssl, host.c_str())) {
    return Error("tls: cannot set server name");
  }
  // OpenSSL's own name check, so that a mismatch is reported as such in the verify result.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : SSL_set1_host(ssl, host.c_str());
  if (named != 1) return Error("tls: cannot check the server name \"" + host + "\"");
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Passes the callback that is already installed, so only the verify mode changes.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
  return Error();
}

Error TlsHandshakeError(SSL* ssl, const std::string& authority, const std::string& detail) {
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when the handshake broke before a certificate was checked;
  // `detail` is then the only explanation.
  if (verify != X509_V_OK) {
    return Error("tls: certificate of " + authority +
                 " not accepted: " + X509_verify_cert_error_string(verify));
  }
  return Error("tls: " + detail);
}

}  // namespace tavrin::net
