#include "service/deployment.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/errors.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "service/tds_probe.h"

namespace kiv {
namespace {

std::mutex& DeploymentLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const Deployment>& Stored() {
  static std::shared_ptr<const Deployment> d = [] {
    Deployment initial;
    initial.database.path = (std::filesystem::current_path() / "forwardmail.db").string();
    initial.regional = LocaleRegionalSettings();
    initial.pool = std::make_shared<service::DatabasePool>(initial.database);
    return std::make_shared<const Deployment>(std::move(initial));
  }();
  return d;
}

// Debian installs the drivers under the multiarch library folder.
#if defined(__x86_64__)
constexpr const char* kOdbcDir = "/usr/lib/x86_64-linux-gnu/odbc/";
#elif defined(__aarch64__)
constexpr const char* kOdbcDir = "/usr/lib/aarch64-linux-gnu/odbc/";
#else
constexpr const char* kOdbcDir = "";
#endif

struct DriverChoice {
  const char* library;     // file in kOdbcDir
  const char* registered;  // the odbcinst name the package registers
};

DriverChoice DriverFor(const std::string& driver) {
  if (driver == "mssql") return {"libtdsodbc.so", "FreeTDS"};
  if (driver == "postgresql") return {"psqlodbcw.so", "PostgreSQL Unicode"};
  // The "SQLite" entry points at a library the package lacks; SQLite3 is the real one.
  return {"libsqlite3odbc.so", "SQLite3"};
}

using Mode = DatabaseTls::Mode;

// The process's own freetds.conf, for what FreeTDS takes from nowhere else (the CA file and
// the certificate's name check): one section per set of settings seen, the file replaced
// whole when one is added, as FreeTDS reads it at every login. FREETDSCONF points at it from
// the first use on; the folder goes when the process ends.
class FreeTdsConf {
 public:
  static FreeTdsConf& Instance() {
    static FreeTdsConf conf;
    return conf;
  }

  // The name of the section holding `body`, added when new.
  std::string Section(const std::string& body) {
    std::lock_guard guard(lock_);
    std::size_t index = 0;
    while (index < bodies_.size() && bodies_[index] != body) ++index;
    if (index == bodies_.size()) {
      if (dir_.empty()) Create();
      bodies_.push_back(body);
      std::string text;
      for (std::size_t i = 0; i < bodies_.size(); ++i) {
        text += "[" + Name(i) + "]\n" + bodies_[i];
      }
      const std::string next = file_ + ".new";
      std::ofstream(next) << text;
      std::filesystem::rename(next, file_);
    }
    return Name(index);
  }

  ~FreeTdsConf() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  static std::string Name(std::size_t index) { return "kivdata" + std::to_string(index + 1); }

  void Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivdata-freetds.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw EDatabaseError("cannot create a folder for freetds.conf in " + pattern);
    dir_ = pattern;
    file_ = dir_ + "/freetds.conf";
    std::ofstream(file_) << "";
    // Set once, before the first login that needs it; later sections only change the file.
    ::setenv("FREETDSCONF", file_.c_str(), 1);
  }

  std::mutex lock_;
  std::string dir_, file_;
  std::vector<std::string> bodies_;
};

std::string HostPort(const DatabaseSettings& s) {
  return s.host.find('\\') != std::string::npos ? s.host : s.host + ":" + std::to_string(s.port);
}

// The name the certificate must hold: server_name, else the host without its instance.
std::string VerifiedName(const DatabaseSettings& s) {
  return s.tls.server_name.empty() ? s.host.substr(0, s.host.find('\\')) : s.tls.server_name;
}

std::string CaFile(const DatabaseSettings& s) {
  return s.tls.ca_file.empty() ? kSystemCaFile : s.tls.ca_file;
}

// libpq's conninfo quoting: single quotes, backslash before a quote or backslash.
std::string ConninfoValue(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

void SetDeploymentSettings(const DatabaseSettings& database, const RegionalSettings& regional) {
  // Writes FreeTDS's section now, on the thread that starts the service: FREETDSCONF is set
  // before any login reads the environment.
  if (database.driver == "mssql") service::FreeTdsServerKeys(database);
  auto deployment = std::make_shared<const Deployment>(
      Deployment{database, regional, std::make_shared<service::DatabasePool>(database)});
  std::lock_guard guard(DeploymentLock());
  Stored() = std::move(deployment);
}

std::shared_ptr<const Deployment> CurrentDeployment() {
  std::lock_guard guard(DeploymentLock());
  return Stored();
}

service::PoolStats DatabasePoolStats() { return CurrentDeployment()->pool->Stats(); }

std::string DatabaseProblem() {
  const std::shared_ptr<service::DatabasePool> pool = CurrentDeployment()->pool;
  try {
    service::DatabasePool::Taken taken = pool->Take(std::chrono::seconds(1));
    pool->Return(std::move(taken.connection), /*clean=*/true);
    return {};
  } catch (const std::exception& e) {
    return DescribeException(e).second;
  }
}

void CloseDatabasePool() { CurrentDeployment()->pool->Shutdown(); }

namespace service {

std::string OdbcDriver(const DatabaseSettings& s) {
  if (!s.odbc_driver.empty()) return s.odbc_driver;
  const DriverChoice choice = DriverFor(s.driver);
  const std::string library = std::string(kOdbcDir) + choice.library;
  std::error_code ec;
  if (*kOdbcDir && std::filesystem::exists(library, ec)) return library;
  return choice.registered;
}

odbc::TextCalls DriverTextCalls(const DatabaseSettings& s) {
  return s.driver == "sqlite" ? odbc::TextCalls::kNarrow : odbc::TextCalls::kWide;
}

bool DriverReadsUtf8(const DatabaseSettings& s) {
  return s.driver == "sqlite" || s.driver == "postgresql";
}

bool OverNetwork(const DatabaseSettings& s) {
  if (s.driver == "sqlite") return false;
  return !(s.driver == "postgresql" && text::StartsWith(s.host, "/"));
}

std::vector<std::pair<std::string, std::string>> LibpqTlsOptions(const DatabaseSettings& s) {
  if (!OverNetwork(s)) return {};
  const DatabaseTls& tls = s.tls;
  std::vector<std::pair<std::string, std::string>> keys;
  switch (tls.mode) {
    case Mode::kOff: keys.emplace_back("sslmode", "disable"); break;
    case Mode::kPrefer: keys.emplace_back("sslmode", "prefer"); break;
    case Mode::kRequire: keys.emplace_back("sslmode", "require"); break;
    case Mode::kVerify:
      keys.emplace_back("sslmode", "verify-full");
      keys.emplace_back("sslrootcert", CaFile(s));
      // libpq checks the certificate against host and connects to hostaddr when given.
      if (!tls.server_name.empty() && tls.server_name != s.host) {
        keys.emplace_back("host", tls.server_name);
        keys.emplace_back("hostaddr", s.host);
      }
      break;
  }
  if (tls.mode != Mode::kOff && !tls.cert_file.empty()) {
    keys.emplace_back("sslcert", tls.cert_file);
    keys.emplace_back("sslkey", tls.key_file);
  }
  return keys;
}

std::string FreeTdsServerKeys(const DatabaseSettings& s) {
  using odbc::QuoteConnectionValue;
  const std::size_t backslash = s.host.find('\\');
  if (s.tls.mode == Mode::kVerify) {
    for (const std::string* value : {&s.host, &s.tls.ca_file}) {
      if (value->find_first_of("\r\n") != std::string::npos) throw EDatabaseError("a line break in host or ca_file");
    }
    std::string body = "\thost = " + s.host.substr(0, backslash) + "\n";
    // A named instance is found through the browser service, not a port.
    body += backslash == std::string::npos ? "\tport = " + std::to_string(s.port ? s.port : 1433) + "\n"
                                           : "\tinstance = " + s.host.substr(backslash + 1) + "\n";
    body += "\tencryption = require\n\tca file = " + CaFile(s) + "\n";
    body += "\tcheck certificate hostname = yes\n";
    return "Servername=" + QuoteConnectionValue(FreeTdsConf::Instance().Section(body)) + ";";
  }
  std::string keys = "Server=" + QuoteConnectionValue(s.host) + ";";
  if (backslash == std::string::npos) keys += "Port=" + std::to_string(s.port ? s.port : 1433) + ";";
  const char* encryption = s.tls.mode == Mode::kOff ? "off" : s.tls.mode == Mode::kPrefer ? "request" : "require";
  return keys + "Encryption=" + encryption + ";";
}

std::string DescribeDatabaseLink(const DatabaseSettings& s) {
  if (s.driver == "sqlite") return "Database link: SQLite file " + s.path + " (local, no network)";
  const std::string protocol = s.driver == "mssql" ? "TDS 7.4" : "PostgreSQL protocol";
  if (!OverNetwork(s)) {
    return "Database link: " + protocol + " over the unix socket in " + s.host + " (local, no network, no TLS)";
  }
  std::string line = "Database link: " + protocol + " to " + HostPort(s) + ", ";
  switch (s.tls.mode) {
    case Mode::kOff:
      line += "NOT encrypted: the login and every row cross the network in the clear";
      break;
    case Mode::kPrefer:
      line += "TLS when the server offers it, else in the clear; the certificate is not checked";
      break;
    case Mode::kRequire:
      line += "TLS; the certificate is not checked (anyone answering for " + s.host + " gets the login)";
      break;
    case Mode::kVerify:
      line += "TLS; the certificate must chain to " + CaFile(s) + " and name " + VerifiedName(s);
      break;
  }
  line += std::string(" (encrypt = ") + EncryptName(s.tls.mode) + (s.tls.mode_set ? ")" : ", the default)");
  if (!s.tls.mode_set) {
    line += ". [database] encrypt is not set: the default is verify since this version (before: " +
            std::string(s.driver == "mssql" ? "encrypted when the server offered it, never checked"
                                            : "not encrypted") +
            "). If the server's certificate is not from a CA in " + CaFile(s) +
            ", set ca_file to its CA, or encrypt = require (unchecked) or off";
  }
  return line;
}

namespace {

// The hints of a failed login, each naming what to change in [database].
struct LinkHints {
  const DatabaseSettings& s;

  std::string Mode() const {
    return std::string("encrypt = ") + EncryptName(s.tls.mode) + (s.tls.mode_set ? "" : " (the default)");
  }
  std::string Untrusted() const {
    return "the server's certificate is not trusted by ca_file " + CaFile(s) +
           ": set [database] ca_file to the CA that signed it";
  }
  std::string WrongName(const std::vector<std::string>& names = {}) const {
    std::string held;
    for (const std::string& name : names) held += (held.empty() ? " (it names " : ", ") + name;
    return "the server's certificate does not name " + VerifiedName(s) + (held.empty() ? "" : held + ")") +
           ": set [database] server_name (or host) to a name the certificate holds";
  }
  std::string NoEncryption() const {
    return "the server offers no encryption while " + Mode() +
           ": turn on TLS on the server, or set [database] encrypt = off (the login and rows then "
           "cross the network in the clear)";
  }
  std::string OnlyEncrypted() const {
    return "the server accepts only encrypted connections while " + Mode() +
           ": set [database] encrypt = verify (with ca_file) or require";
  }
};

// From libpq's own words, which psqlODBC passes on.
std::string PostgresHint(const LinkHints& hints, const std::string& message) {
  auto has = [&message](const char* text) { return message.find(text) != std::string::npos; };
  if (has("certificate verify failed")) return hints.Untrusted();
  if (has("does not match host name")) return hints.WrongName();
  if (has("server does not support SSL")) return hints.NoEncryption();
  if (has("no encryption") && has("pg_hba.conf")) return hints.OnlyEncrypted();
  if (has("root certificate file") || has("certificate file") || has("private key file")) {
    return "a TLS file of [database] (ca_file, cert_file, key_file) cannot be used";
  }
  return {};
}

// FreeTDS says the same for every failed connection, so the server is asked itself.
std::string SqlServerHint(const LinkHints& hints, const std::string& message) {
  const DatabaseSettings& s = hints.s;
  const bool generic = message.find("Unable to connect") != std::string::npos ||
                       message.find("connection failed") != std::string::npos;
  if (!generic || s.host.find('\\') != std::string::npos) return {};  // an instance's port is not known
  const bool encrypts = s.tls.mode == Mode::kRequire || s.tls.mode == Mode::kVerify;
  const TdsProbeResult r = ProbeTdsServer(s.host, s.port, encrypts, s.tls.mode == Mode::kVerify ? CaFile(s) : "",
                                          VerifiedName(s), std::min(s.connect_timeout, 5));
  if (!r.answered) return {};
  if (!encrypts && r.requires_encryption) return hints.OnlyEncrypted();
  if (encrypts && !r.offers_encryption) return hints.NoEncryption();
  if (r.handshake_done && !r.chain_trusted) return hints.Untrusted();
  if (r.handshake_done && !r.name_matches) return hints.WrongName(r.names);
  return {};
}

}  // namespace

std::string ExplainLoginFailure(const DatabaseSettings& s, const std::string& message) {
  if (!OverNetwork(s)) return message;
  const LinkHints hints{s};
  const std::string hint = s.driver == "mssql" ? SqlServerHint(hints, message) : PostgresHint(hints, message);
  return hint.empty() ? message : message + " [" + hint + "]";
}

std::string ConnectionString(const DatabaseSettings& s) {
  using odbc::QuoteConnectionValue;
  std::string cs = "DRIVER=" + QuoteConnectionValue(OdbcDriver(s)) + ";";
  auto add = [&cs](const char* key, const std::string& value) {
    cs += key;
    cs += '=';
    cs += QuoteConnectionValue(value);
    cs += ';';
  };
  const std::string timeout = std::to_string(s.connect_timeout);
  if (s.driver == "mssql") {
    cs += FreeTdsServerKeys(s);
    add("Database", s.database);
    add("UID", s.user);
    add("PWD", s.password);
    // A fixed protocol version: with "auto" a host that accepts TCP but never answers
    // hangs regardless of any timeout. UTF-8 on the wire makes text independent of LANG.
    // The login is bounded by the login timeout attribute; this driver's "Timeout" key
    // would bound every statement instead.
    add("TDS_Version", "7.4");
    add("ClientCharset", "UTF-8");
    add("APP", "KivData");
  } else if (s.driver == "postgresql") {
    // psqlODBC passes pqopt to libpq as it is, but refuses host there and has keys of its
    // own for host and sslmode (whose own default, disable, would otherwise apply).
    const auto tls = LibpqTlsOptions(s);
    std::string server = s.host, pqopt = "connect_timeout=" + timeout;
    for (const auto& [key, value] : tls) {
      if (key == "host") {
        server = value;
      } else if (key != "sslmode") {
        pqopt += " " + key + "=" + ConninfoValue(value);
      }
    }
    add("Servername", server);
    add("Port", std::to_string(s.port ? s.port : 5432));
    add("Database", s.database);
    add("UID", s.user);
    add("PWD", s.password);
    // Booleans as SQL_BIT, not "1"/"0" text. The result comes in one round trip, held by
    // the driver while the call reads it: fetching through a cursor in parts costs a
    // transaction and three more round trips on every call. Statements are prepared on the
    // server once per connection. The login is bounded like the others.
    add("BoolsAsChar", "0");
    add("UseDeclareFetch", "0");
    add("UseServerSidePrepare", "1");
    for (const auto& [key, value] : tls) {
      if (key == "sslmode") add("sslmode", value);
    }
    add("pqopt", pqopt);
  } else if (s.driver == "sqlite") {
    add("Database", s.path);
    add("NoCreat", "1");  // a missing file is an error, never a new empty database
    add("StepAPI", "1");  // rows stepped one at a time, not the whole result read at once
    // What bounds a statement here is waiting for another connection's lock: the driver's
    // busy timeout (milliseconds) is the query timeout; 0 waits without limit.
    add("Timeout", std::to_string(s.query_timeout > 0 ? s.query_timeout * 1000LL : 2147483647LL));
  } else {
    throw EDatabaseError("unknown database driver \"" + s.driver + "\"");
  }
  return cs;
}

}  // namespace service
}  // namespace kiv
