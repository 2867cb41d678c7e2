// Peer checks of the TLS client side that the WebSocket and HTTP clients share.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "common/error.h"

namespace tavrin::net {

// Sends SNI for a host name (never for an address, RFC 6066 section 3) and makes the handshake
// accept only a certificate for `host`: its DNS names (no partial wildcards) or, for an address,
// its IP addresses.
Error SetTlsPeerName(SSL* ssl, const std::string& host);

// The error of a failed handshake with `authority`: why the certificate was not accepted when the
// verification refused it, else `detail`.
Error TlsHandshakeError(SSL* ssl, const std::string& authority, const std::string& detail);

}  // namespace tavrin::net
