// Which end of the DTLS handshake this endpoint is, as the setup attribute settles it. Besides
// DTLS itself, SCTP needs it: the client opens data channels on even stream IDs, the server on
// odd ones (RFC 8832 section 6).
#pragma once

namespace tavrin::rtc {

enum class DtlsRole { kClient, kServer };

}  // namespace tavrin::rtc
