/*
 * Asks a SQL Server over a plain socket how it treats encryption and, when wanted, runs a TLS
 * handshake inside pre-login packets to look at its certificate. ProbeTdsServer opens a
 * Connection, sends one pre-login, reads the encryption byte of the answer and hands the same
 * connection to Handshake, which moves TLS records between OpenSSL's memory buffers and the
 * packets. A step that cannot go on throws ProbeFailed; ProbeTdsServer turns it into the result's
 * error text, so what was learned before stays in the result.
 */
#include "service/tds_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kiv::service {
namespace {

constexpr unsigned char kPrelogin = 0x12, kEncryptNotSup = 2, kEncryptReq = 3, kEncryptOn = 1;

struct ProbeFailed {
  std::string why;
};

// One TCP connection whose every step is bounded.
class Connection {
 public:
  Connection(const std::string& host, int port, int timeout_ms) : timeout_ms_(timeout_ms) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      throw ProbeFailed{"cannot resolve " + host};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw ProbeFailed{"no socket"};
    if (::connect(fd_, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
      throw ProbeFailed{std::string("cannot connect: ") + std::strerror(errno)};
    }
    // The socket does not block, so a connect in progress ends when the socket turns writable;
    // only SO_ERROR then tells success from failure.
    Wait(POLLOUT);
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) throw ProbeFailed{std::string("cannot connect: ") + std::strerror(error)};
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      Wait(POLLOUT);
      // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
      // default ends the process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw ProbeFailed{"the server closed the connection"};
      sent += static_cast<std::size_t>(n);
    }
  }

  // Returns exactly `size` bytes, looping because recv may deliver fewer. A size of 0, the body of
  // an empty packet, returns at once without waiting.
  std::string Receive(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t got = 0; got < size;) {
      Wait(POLLIN);
      const ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) throw ProbeFailed{"the server closed the connection"};
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  // One whole TDS message (its packets joined), without the headers.
  std::string ReceiveMessage() {
    std::string payload;
    for (;;) {
      const std::string header = Receive(8);
      // The length is big-endian and counts the 8 header bytes: 0x00 0x2B is 43, so 35 bytes of
      // payload follow. Below 8 the subtraction would wrap round to a huge size.
      const std::size_t length = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
      if (length < 8) throw ProbeFailed{"a malformed packet"};
      payload += Receive(length - 8);
      // Bit 0x01 of the status byte marks the last packet of a message.
      if (header[1] & 0x01) return payload;
    }
  }

  // Sends the payload as one packet marked as the last of its message. The length field has 16
  // bits, so payload and header together must stay within 65535 bytes.
  void SendPacket(unsigned char type, const std::string& payload) {
    const std::size_t length = payload.size() + 8;
    std::string header = {static_cast<char>(type), 0x01, static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xFF), 0, 0, 1, 0};
    Send(header + payload);
  }

 private:
  // Each call starts the time anew, so the limit holds for one wait, not for the whole probe.
  void Wait(short events) {
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, timeout_ms_) <= 0) throw ProbeFailed{"no answer in time"};
  }

  int fd_ = -1;
  int timeout_ms_;
};

// A pre-login with the version and encryption options only.
std::string PreloginPayload(unsigned char encryption) {
  // Offsets count from the start of the payload: two 5-byte entries and the 0xFF end mark fill
  // bytes 0 to 10, so the version starts at 11 and the encryption byte, the last of 18, is at 17.
  // A new option would shift them all.
  const std::string version = {16, 0, 0, 0, 0, 0};
  std::string head = {0x00, 0x00, 11, 0x00, 6,     // VERSION at 11, 6 bytes
                      0x01, 0x00, 17, 0x00, 1};     // ENCRYPTION at 17, 1 byte
  return head + '\xff' + version + static_cast<char>(encryption);
}

// Walks the 5-byte entries (token, big-endian offset, length) up to the 0xFF end mark. An entry 01
// 00 11 00 01 points at byte 17; an offset past the end of the answer is passed over.
unsigned char EncryptionOption(const std::string& answer) {
  for (std::size_t i = 0; i + 5 <= answer.size() && static_cast<unsigned char>(answer[i]) != 0xFF; i += 5) {
    const std::size_t offset = (static_cast<unsigned char>(answer[i + 1]) << 8) | static_cast<unsigned char>(answer[i + 2]);
    if (answer[i] == 0x01 && offset < answer.size()) return static_cast<unsigned char>(answer[offset]);
  }
  throw ProbeFailed{"no encryption option in the pre-login answer"};
}

std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> names;
  // Null when the certificate has no alternative names; the loop tests for that, and
  // GENERAL_NAMES_free accepts null.
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
    if (n->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                         ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD && (n->d.iPAddress->length == 4 || n->d.iPAddress->length == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(n->d.iPAddress->length == 4 ? AF_INET : AF_INET6, n->d.iPAddress->data, text, sizeof text);
      names.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(alt);
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
    names.emplace_back(std::string("CN=") + cn);
  }
  return names;
}

// The TLS handshake inside pre-login packets, nothing checked during it; then the checks.
void Handshake(Connection& connection, const std::string& ca_file, const std::string& name, TdsProbeResult& r) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    throw ProbeFailed{"cannot load " + ca_file};
  }
  // With SSL_VERIFY_NONE a client still verifies the chain and keeps the outcome, but does not
  // break off over it, so a bad chain can be reported in the result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
  SSL_set_connect_state(ssl.get());
  for (int round = 0; round < 10; ++round) {
    // Whatever OpenSSL has written is sent before `done` is looked at, since the call that
    // completes the handshake may also have produced the client's last records.
    const int done = SSL_do_handshake(ssl.get());
    char* data = nullptr;
    const long pending = BIO_get_mem_data(out, &data);
    if (pending > 0) {
      connection.SendPacket(kPrelogin, std::string(data, static_cast<std::size_t>(pending)));
      (void)BIO_reset(out);
    }
    if (done == 1) break;
    // WANT_READ only says that the memory buffer has run dry and the server's next message is
    // needed; any other error ends the probe.
    if (SSL_get_error(ssl.get(), done) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      throw ProbeFailed{"the TLS handshake failed"};
    }
    const std::string answer = connection.ReceiveMessage();
    BIO_write(in, answer.data(), static_cast<int>(answer.size()));
  }
  X509* cert = SSL_get_peer_certificate(ssl.get());
  if (!SSL_is_init_finished(ssl.get()) || !cert) throw ProbeFailed{"the TLS handshake did not complete"};
  r.handshake_done = true;
  // OpenSSL reports X509_V_OK also when no certificate came, so this counts only after the null
  // check above.
  r.chain_trusted = SSL_get_verify_result(ssl.get()) == X509_V_OK;
  // Only used to see whether `name` parses as an address; in6_addr has room for both families.
  in6_addr scratch;
  const bool ip = ::inet_pton(AF_INET, name.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
  r.name_matches = ip ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                      : X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1;
  r.names = CertificateNames(cert);
  X509_free(cert);
}

}  // namespace

TdsProbeResult ProbeTdsServer(const std::string& host, int port, bool client_encrypts,
                              const std::string& ca_file, const std::string& name,
                              int timeout_seconds) {
  TdsProbeResult r;
  try {
    Connection connection(host, port, timeout_seconds * 1000);
    connection.SendPacket(kPrelogin, PreloginPayload(client_encrypts ? kEncryptOn : kEncryptNotSup));
    const unsigned char answer = EncryptionOption(connection.ReceiveMessage());
    r.answered = true;
    r.offers_encryption = answer != kEncryptNotSup;
    r.requires_encryption = answer == kEncryptReq;
    // When this is skipped, the certificate fields stay false without an error; handshake_done
    // tells a failed check from one that was not made.
    if (client_encrypts && r.offers_encryption && !ca_file.empty()) Handshake(connection, ca_file, name, r);
  } catch (const ProbeFailed& failed) {
    r.error = failed.why;
  }
  return r;
}

}  // namespace kiv::service
