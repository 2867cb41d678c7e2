// Starts the system's TURN server on loopback for one test: random free ports, a generated
// user and password, TLS with a freshly generated self-signed certificate, no CLI, listening
// and relaying on 127.0.0.1 only, loopback peers allowed. Stopped by the destructor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

// The constructor runs a fixed sequence: directory, credentials, certificate, ports, configuration
// file, child process, then a probe of both listening ports. A failed step is reported through a
// string, not an exception, so the object still exists and its destructor runs. The destructor
// tells from the directory path and the process id how much there is to undo. After a successful
// start, tests reach the server through Url and the public credentials.
extern char** environ;

namespace tavrin::rtc::ice::testing {

class Coturn {
 public:
  static constexpr const char* kBinary = "/usr/bin/turnserver";

  static bool Available() { return ::access(kBinary, X_OK) == 0; }

  // Empty `error` on success.
  explicit Coturn(std::string& error) {
    // mkdtemp replaces the X's in place, so this must be a writable array. The directory gets mode
    // 0700, which keeps the key and password from other users.
    char tmpl[] = "/tmp/tavrin-turn-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    user = "u" + RandomHex(6);
    password = RandomHex(16);
    cert_file = dir_ + "/cert.pem";
    const std::string key_file = dir_ + "/key.pem";
    if (!MakeCertificate(cert_file, key_file)) {
      error = "could not generate a certificate";
      return;
    }
    port = FreePort();
    tls_port = FreePort();
    // FreePort stays below 65000, so the relay range fits: 50000 gives 50000 to 50200.
    const uint16_t relay = FreePort();
    const std::string conf = dir_ + "/turnserver.conf";
    {
      // The inner scope closes the stream, so the file is fully written before the server is
      // spawned to read it.
      std::ofstream f(conf);
      f << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\n"
        << "listening-port=" << port << "\ntls-listening-port=" << tls_port << "\n"
        << "min-port=" << relay << "\nmax-port=" << std::min(65535, relay + 200) << "\n"
        << "lt-cred-mech\nuser=" << user << ":" << password << "\nrealm=tavrin.test\n"
        << "cert=" << cert_file << "\npkey=" << key_file << "\n"
        << "no-cli\nno-dtls\nallow-loopback-peers\nfingerprint\nno-multicast-peers\n"
        << "userdb=" << dir_ << "/turndb\npidfile=" << dir_ << "/turn.pid\n"
        << "log-file=" << dir_ << "/turn.log\nsimple-log\nno-stdout-log\n";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string c_flag = "-c";
    char* argv[] = {const_cast<char*>("turnserver"), c_flag.data(), const_cast<char*>(conf.c_str()),
                    nullptr};
    const int rc = posix_spawn(&pid_, kBinary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // A failed spawn leaves pid_ unspecified; -1 keeps the destructor from signalling an
      // unrelated process.
      pid_ = -1;
      error = "could not start turnserver";
      return;
    }
    // On a timeout pid_ stays set, so the destructor still stops the child.
    if (!WaitListening(port) || !WaitListening(tls_port))
      error = "turnserver did not start listening";
  }

  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // waitpid gives 0 while the child runs, so it has about 5 seconds (100 times 50 ms) to exit
      // after SIGTERM.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // If the loop already reaped the child, this returns -1 and SIGKILL is skipped.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code overload reports a failed removal in ec, where the other would throw out of
      // a destructor.
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // A self-signed P-256 certificate for the address 127.0.0.1, valid for a day.
  static bool MakeCertificate(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = key && x;
    if (ok) {
      // The value 2 encodes X.509 version 3, which extensions require.
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
      X509_gmtime_adj(X509_getm_notBefore(x), -3600);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, key);
      X509_NAME* name = X509_get_subject_name(x);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
      X509_set_issuer_name(x, name);
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
      // Clients that verify an address look for it as an IP entry in the subject alternative name.
      X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
      // X509_add_ext stores a copy, so san is freed below whether or not this succeeds.
      ok = san && X509_add_ext(x, san, -1) == 1;
      X509_EXTENSION_free(san);
      // Signing comes last because the signature covers every field set above; it returns the
      // signature length, hence the > 0.
      ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
      FILE* f = std::fopen(cert_path.c_str(), "w");
      ok = f && PEM_write_X509(f, x) == 1;
      if (f) std::fclose(f);
      FILE* k = std::fopen(key_path.c_str(), "w");
      ok = ok && k && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      if (k) std::fclose(k);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
  }
  std::string Url(const char* scheme, const char* transport) const {
    const bool tls = std::string(scheme) == "turns";
    return std::string(scheme) + ":127.0.0.1:" + std::to_string(tls ? tls_port : port) +
           "?transport=" + transport;
  }

  std::string user, password, cert_file;
  uint16_t port = 0, tls_port = 0;

 private:
  // Each byte becomes two digits, so 6 bytes give 12 characters; buf holds two digits and the
  // terminator.
  static std::string RandomHex(size_t bytes) {
    std::string out;
    std::vector<uint8_t> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(bytes));
    char buf[3];
    for (uint8_t x : b) {
      std::snprintf(buf, sizeof buf, "%02x", x);
      out += buf;
    }
    return out;
  }

  // A port free for both TCP and UDP on 127.0.0.1 right now.
  static uint16_t FreePort() {
    boost::asio::io_context io;
    for (int i = 0; i < 50; ++i) {
      boost::asio::ip::tcp::acceptor a(io);
      boost::system::error_code ec;
      const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
      a.open(ep.protocol(), ec);
      a.bind(ep, ec);
      if (ec) continue;
      const uint16_t p = a.local_endpoint().port();
      boost::asio::ip::udp::socket u(io);
      u.open(boost::asio::ip::udp::v4(), ec);
      u.bind(boost::asio::ip::udp::endpoint(ep.address(), p), ec);
      // Both sockets close when the iteration ends, which releases the port for the server. The
      // limit leaves room for the 200 ports added to the relay port.
      if (!ec && p < 65000) return p;
    }
    return 0;
  }

  // Tries a TCP connect up to 200 times with 50 ms pauses, so roughly 10 seconds when connections
  // are refused at once. Each try uses a new socket, since a failed connect leaves the old one in
  // an unspecified state.
  static bool WaitListening(uint16_t p) {
    boost::asio::io_context io;
    for (int i = 0; i < 200; ++i) {
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), p}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tavrin::rtc::ice::testing
