// The service's settings: one INI file (given by --config=FILE or KIVDATA_CONFIG), single
// database keys overridable by environment variables, defaults for everything else.
// An unknown section or key is an error naming the file, the line and the key. The
// password is never part of a message, a warning or the help text.
#pragma once

#include <string>
#include <vector>

namespace kiv {

// How the link to a database server is protected: one set of settings for every server,
// each driver mapping them onto its own keys. Not used for SQLite, nor for PostgreSQL over a
// unix socket (no network, no TLS there).
struct DatabaseTls {
  enum class Mode {
    kOff,      // never encrypted
    kPrefer,   // encrypted when the server offers it; the certificate is not checked
    kRequire,  // always encrypted; the certificate is not checked
    kVerify,   // always encrypted; the certificate chains to ca_file and names server_name
  };
  Mode mode = Mode::kVerify;
  bool mode_set = false;    // false: nobody chose, the default applies (told at start)
  std::string ca_file;      // absolute after loading; "" with verify: the system's CA store
  std::string server_name;  // the name the certificate must hold; "" = host
  std::string cert_file, key_file;  // a client certificate (PostgreSQL only); "" = none
};

// The system's CA store (the ca-certificates package), used by verify without ca_file.
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The name of a mode as the settings spell it.
const char* EncryptName(DatabaseTls::Mode mode);

struct DatabaseSettings {
  std::string driver = "sqlite";  // sqlite | mssql | postgresql
  std::string path;               // the SQLite file (absolute after loading)
  std::string host;
  int port = 0;                   // 0: the driver's usual port (1433, 5432)
  std::string database, user, password;
  int connect_timeout = 15;       // seconds until a login attempt fails; also the longest
                                  // wait for a pooled connection
  int pool_size = 8;              // most connections open at once; 0 = one login per call
  int pool_idle_timeout = 60;     // seconds an unused pooled connection stays open
  int query_timeout = 30;         // seconds a statement may run; 0 = no limit
  std::string odbc_driver;        // ODBC driver library or registered name; "" = built-in choice
  DatabaseTls tls;
};

// strftime patterns and the decimal separator of the value texts; filled from LC_TIME and
// LC_NUMERIC unless set. Two-digit years are widened to four digits.
struct RegionalSettings {
  std::string short_date_format, long_time_format;
  char decimal_separator = '.';
};

struct ListenerSettings {
  bool bind_any = false;  // [listener] bind = loopback | any
  int connections = 256;  // relay connections served at once; more are closed at once
};

struct PublisherSettings {
  std::string target_namespace = "http://tempuri.org/";
  // When set, the base of every address in the WSDL and the pages ("https://host"),
  // instead of one built from the request.
  std::string public_base_url;
};

// The standalone HTTP server (kivdata --http=HOST:PORT). Times are in seconds. The body
// limit and the drain time apply to the relay-hosted mode too.
struct HttpSettings {
  long long body_limit = 64LL << 20;  // larger request bodies get 413
  int read_timeout = 30;   // to receive one request once it has begun, and to send the answer
  int idle_timeout = 75;   // a kept-alive connection waiting for its next request (above
                           // nginx's upstream keepalive_timeout: 60 s unless set, 1 s in
                           // deploy/nginx), so that nginx closes first
  // On SIGTERM (standalone only): for this long the listener still accepts and every
  // answer closes its connection, so that a balancer moves its calls elsewhere before
  // connections are refused; 0: the listener closes at once.
  int drain_grace = 2;
  int drain_timeout = 10;  // then, for requests in flight to finish
  int threads = 8;         // requests served at once (at most the module pool's 32)
  // Connections open at once; more are answered 503 and closed as soon as they are accepted.
  int max_connections = 1024;
  // Bytes of answers made but not yet taken by their callers. A large answer that does not
  // fit beside them is replaced by 503 with Retry-After. An answer of 64 KiB or less never
  // counts, and one alone always goes.
  long long unsent_answer_bytes = 1LL << 30;
  long long compress_min_bytes = 8192;  // larger answers are compressed when accepted; 0: never
  // Buffers of large answers kept for the next calls instead of given back to the system
  // (both modes); 0: none are kept.
  long long keep_answer_bytes = 512LL << 20;
  // Peers whose X-Forwarded-Proto and X-Forwarded-Host are believed (IP addresses).
  std::vector<std::string> trusted_proxies;
};

// The operators' listener (/metrics, /healthz, /readyz); off while `listen` is empty.
struct AdminSettings {
  std::string listen;  // HOST:PORT
};

// Who may call (off unless `users_file` is set). SOAP callers give a user name and
// password by HTTP Basic or a WS-Security UsernameToken; the users file holds hashes only.
struct AuthSettings {
  std::string users_file;           // absolute after loading; "" = no check of callers
  bool public_descriptions = true;  // WSDL, listings, pages and WS-Inspection without login
  bool require_tls = true;          // credentials only over HTTPS (a trusted proxy's word)
  std::string realm = "KivData";    // of WWW-Authenticate: Basic realm="..."
  int created_window = 300;         // seconds a UsernameToken's Created may lie back (and
                                    // its Nonce is remembered); a little ahead for clock skew
  int cache_seconds = 300;          // a verified user/password pair is trusted this long
  int cache_entries = 1024;         // most verified pairs kept
  int max_failures = 10;            // failed logins of one caller address per failure_window;
  int failure_window = 60;          // beyond them, its calls get 429 until the window passes
  bool enabled() const { return !users_file.empty(); }
};

// [log]: the access log, one line per call, and what it adds for diagnosis.
struct LogSettings {
  bool access = true;             // one line per call
  bool json = false;              // format = json: every line one JSON object
  int slow_call_ms = 0;           // calls slower than this are logged with their phases; 0: off
  enum class Envelopes { kOff, kFaults, kAll };
  Envelopes envelopes = Envelopes::kOff;  // whose request and answer envelopes are logged
  long long envelope_bytes = 64 * 1024;   // each envelope cut after this many bytes
  // Local names of elements whose text is replaced before an envelope is logged.
  std::vector<std::string> redact = {"Name", "Password"};
  bool redact_records = true;     // the record list text of answers replaced as a whole
};

struct Config {
  DatabaseSettings database;
  RegionalSettings regional;
  ListenerSettings listener;
  PublisherSettings publisher;
  HttpSettings http;
  AdminSettings admin;
  AuthSettings auth;
  LogSettings log;
  std::string file;                   // the file read, "" when none
  std::vector<std::string> warnings;  // for the caller to log (no secrets in them)
};

// Loads the settings. `path` empty -> $KIVDATA_CONFIG -> no file (all defaults). Applies the
// KIVDATA_DB_* environment overrides and fills the regional defaults from the locale.
// Throws EConfigError.
Config LoadConfig(const std::string& path);

// The settings section of `kivdata --help`: every section, key, default and environment
// variable.
std::string ConfigHelpText();

// Regional settings of the process's locale (LC_TIME, LC_NUMERIC from the environment),
// two-digit years widened.
RegionalSettings LocaleRegionalSettings();

// Replaces two-digit-year conversions in a strftime pattern by four-digit ones
// (%y -> %Y, %D -> %m/%d/%Y, %g -> %G); %x is expanded from the locale first.
std::string WidenYear(const std::string& pattern);

}  // namespace kiv
