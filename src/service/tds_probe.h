// What a SQL Server says about encryption, asked apart from the driver: FreeTDS reports every
// failed login alike ("Unable to connect to data source"), so when a login fails the service
// asks the server itself, to say which setting to change.
#pragma once

#include <string>
#include <vector>

namespace kiv::service {

struct TdsProbeResult {
  bool answered = false;          // the server answered the pre-login
  bool offers_encryption = false;  // not ENCRYPT_NOT_SUP
  bool requires_encryption = false;  // ENCRYPT_REQ to a client without encryption
  bool handshake_done = false;     // the TLS handshake completed (nothing checked in it)
  bool chain_trusted = false;      // the certificate chains to the CA file
  bool name_matches = false;       // the certificate holds the expected name
  std::vector<std::string> names;  // the certificate's names (DNS and IP alternative names, CN)
  std::string error;               // why the probe stopped early
};

// Sends a TDS 7.4 pre-login to host:port announcing `client_encrypts` and, when the server
// offers encryption and ca_file is given, runs the TLS handshake inside pre-login packets and
// checks the certificate against ca_file and `name`. Bounded by `timeout_seconds` per step;
// never logs in, sends no secret.
TdsProbeResult ProbeTdsServer(const std::string& host, int port, bool client_encrypts,
                              const std::string& ca_file, const std::string& name,
                              int timeout_seconds);

}  // namespace kiv::service
