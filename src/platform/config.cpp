/*
 * Builds the settings from an INI file, environment variables and the system's locale, and throws
 * EConfigError at the first mistake. A table links each section and key to a function that checks
 * the value and stores it, in Config when it is final or in Pending when it depends on something
 * read later. LoadConfig reads the file, lets the environment override it, and then settles paths,
 * password, port, TLS and regional formats. Those last steps look at the final driver, host and
 * folder, so they must follow both sources. Findings that need not stop the program are collected
 * as warnings.
 */
#include "platform/config.h"

#include <langinfo.h>
#include <locale.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/errors.h"
#include "platform/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Where a value came from, for error messages: "file:line" or the environment variable.
struct Origin {
  std::string where;
  // Also the index into `tls_files`, so it has to be the key's name as the table spells it, even
  // when the value came from the environment.
  std::string key;
};

// Gives messages such as "/etc/kiv.ini:12: port: expected a whole number from 1 to 65535". Being
// noreturn, it lets functions like ParseSwitch end in a call to it without a return value.
[[noreturn]] void Fail(const Origin& o, const std::string& what) {
  throw EConfigError(o.where + ": " + o.key + ": " + what);
}

int ParseInt(const Origin& o, const std::string& v, int min, int max) {
  // The second argument lies one below the range, so a text that yields it fails the same test as
  // a number out of range. The LL makes the subtraction long long, which cannot overflow even for
  // the lowest int. With a range of 1 to 65535, both 0 and 70000 are refused.
  const long long n = text::ParseInteger(v, min - 1LL);
  if (n < min || n > max) {
    Fail(o, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<int>(n);
}

// Upper and lower case are alike here, so "ON" and "Yes" work. The settings that take other words,
// such as driver, encrypt and format, compare the value exactly as written.
bool ParseSwitch(const Origin& o, const std::string& v) {
  const std::string l = text::LowerAscii(v);
  if (l == "on" || l == "true" || l == "yes" || l == "1") return true;
  if (l == "off" || l == "false" || l == "no" || l == "0") return false;
  Fail(o, "expected on or off, not \"" + v + "\"");
}

// IP addresses separated by commas or blanks.
std::vector<std::string> IpAddressList(const Origin& o, const std::string& v) {
  std::vector<std::string> list;
  std::string item;
  std::istringstream in(v);
  while (std::getline(in, item, ',')) {
    std::istringstream words(item);
    for (std::string word; words >> word;) {
      // Only the result of inet_pton matters; the buffer is the IPv6 type because that is large
      // enough for either family.
      in6_addr scratch;
      if (::inet_pton(AF_INET, word.c_str(), &scratch) != 1 &&
          ::inet_pton(AF_INET6, word.c_str(), &scratch) != 1) {
        Fail(o, "expected IP addresses, not \"" + word + "\"");
      }
      list.push_back(word);
    }
  }
  return list;
}

// XML local names separated by commas or blanks (no prefix: the element's namespace
// plays no part).
std::vector<std::string> NameList(const Origin& o, const std::string& v) {
  std::vector<std::string> list;
  std::string item;
  std::istringstream in(v);
  while (std::getline(in, item, ',')) {
    std::istringstream words(item);
    for (std::string word; words >> word;) {
      // Bytes from 0x80 up pass, so UTF-8 names are accepted without being decoded. A colon does
      // not pass, which is what refuses a prefixed name such as "a:Name". The cast to unsigned
      // char is needed because isalnum is undefined for negative values.
      const bool name_like = std::all_of(word.begin(), word.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u >= 0x80 || std::isalnum(u) || ch == '_' || ch == '-' || ch == '.';
      });
      if (!name_like) Fail(o, "expected element names without prefix, not \"" + word + "\"");
      list.push_back(word);
    }
  }
  return list;
}

// Values parsed while reading, before defaults and dependent values are settled.
struct Pending {
  std::string path;  // as written (relative to the config file's folder)
  // Where each TLS file was set (ca_file, cert_file, key_file): they are checked once all
  // is read.
  std::map<std::string, Origin> tls_files;
  // These texts are used when neither the file nor the environment set the key, as when the mode
  // is left at its default and the check in SettleTls still fails: the message then starts with
  // "settings: encrypt:".
  Origin encrypt_origin{"settings", "encrypt"}, server_name_origin{"settings", "server_name"};
  std::string users_file;  // as written (relative to the config file's folder)
  // The `_set` flags tell a value that was written from a default that happens to be equal; the
  // values in Config alone cannot show the difference.
  bool require_tls_set = false;
  bool password_set = false;
  std::string password_file;
  bool short_date_set = false, long_time_set = false, separator_set = false;
};

// Stores the path as given and remembers where it was set. A later call for the same key replaces
// the origin too, so after an override by KIVDATA_DB_CA_FILE an error names the variable and not
// the line in the file.
void TlsFile(std::string& target, Pending& p, const Origin& o, const std::string& v) {
  if (v.empty()) Fail(o, "the path is empty");
  target = v;
  p.tls_files.insert_or_assign(o.key, o);
}

// The TLS settings, once everything is read: files made absolute (relative to `base`) and
// readable, and the combinations the driver can carry out. Errors name where the setting is.
void SettleTls(DatabaseSettings& d, Pending& p, const fs::path& base) {
  DatabaseTls& tls = d.tls;
  const std::pair<const char*, std::string*> files[] = {
      {"ca_file", &tls.ca_file}, {"cert_file", &tls.cert_file}, {"key_file", &tls.key_file}};
  for (const auto& [key, target] : files) {
    // An unset file stays empty and must not be joined with `base`, or it would turn into the path
    // of the folder. An absolute path is kept by the join, since the right-hand side of `/` then
    // replaces the left.
    if (target->empty()) continue;
    *target = (base / *target).lexically_normal().string();
    // Opened just to find out at start-up that the file can be read; the stream closes at the end
    // of each round.
    std::ifstream probe(*target, std::ios::binary);
    if (!probe) Fail(p.tls_files.at(key), "cannot read " + *target + ": " + std::strerror(errno));
  }
  // SQLite has no link to protect, and a PostgreSQL host beginning with "/" is the folder of a
  // unix socket. The checks below do not apply to either, but the files named above have been
  // probed for every driver.
  const bool network = d.driver != "sqlite" && !(d.driver == "postgresql" && text::StartsWith(d.host, "/"));
  if (!network) return;
  // Without a ca_file, verify relies on the system's store, so that file has to be readable. The
  // error is reported against `encrypt`, the setting that asks for the check.
  if (tls.mode == DatabaseTls::Mode::kVerify && tls.ca_file.empty()) {
    std::ifstream probe(kSystemCaFile, std::ios::binary);
    if (!probe) {
      Fail(p.encrypt_origin, std::string("encrypt = verify without ca_file checks against the system's CA store, "
                                         "but ") + kSystemCaFile + " cannot be read: set ca_file to the CA "
                                         "that signed the database server's certificate");
    }
  }
  // Picks the key to blame in the next two checks. With only cert_file set it is "cert_file", with
  // only key_file set it is "key_file", and with both it is "cert_file". With neither it is
  // "key_file", which then has no entry in `tls_files`; that is why the first check counts before
  // it calls at(), and the second is not reached with a missing entry because both paths are
  // empty.
  const char* client_key = tls.cert_file.empty() ? "key_file" : "cert_file";
  if (d.driver == "mssql" && p.tls_files.count(client_key)) {
    Fail(p.tls_files.at(client_key), "client certificates (cert_file, key_file) are for PostgreSQL only");
  }
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    Fail(p.tls_files.at(client_key), "cert_file and key_file go together: set both or neither");
  }
  if (!tls.server_name.empty() && tls.server_name != d.host) {
    // FreeTDS checks the certificate against the host it connects to; libpq connects to an
    // address given apart from the name it checks (hostaddr), which must be numeric.
    in6_addr scratch;
    const bool numeric = ::inet_pton(AF_INET, d.host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, d.host.c_str(), &scratch) == 1;
    if (d.driver == "mssql") {
      Fail(p.server_name_origin, "FreeTDS checks the certificate against host: set host to the "
                                 "certificate's name (" + tls.server_name + ") and leave server_name out");
    }
    if (!numeric) {
      Fail(p.server_name_origin, "a server_name other than host needs host as an IP address "
                                 "(the address to connect to), not \"" + d.host + "\"");
    }
  }
}

// One known key: how it is set. Adding a section means adding rows here.
struct Key {
  const char* section;
  const char* name;
  // Called with the value already trimmed and without its outer quotes. It throws through Fail
  // when the value is not acceptable, and that error ends the loading.
  std::function<void(Config&, Pending&, const Origin&, const std::string&)> set;
};

// The table is built on the first call and stays until the process ends, so the pointers FindKey
// returns remain valid. Section and key names must be lower case here, because ReadFile lowers
// what it read before it looks them up. A new row should also get its lines in ConfigHelpText,
// which is separate text.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"database", "driver",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (v != "sqlite" && v != "mssql" && v != "postgresql") {
           Fail(o, "expected sqlite, mssql or postgresql, not \"" + v + "\"");
         }
         c.database.driver = v;
       }},
      {"database", "path",
       [](Config&, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the path is empty");
         // Kept in Pending because the folder it is relative to is settled only after the file and
         // the environment have been read.
         p.path = v;
       }},
      {"database", "host", [](Config& c, Pending&, const Origin&, const std::string& v) { c.database.host = v; }},
      {"database", "port",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.database.port = ParseInt(o, v, 1, 65535);
       }},
      {"database", "database", [](Config& c, Pending&, const Origin&, const std::string& v) { c.database.database = v; }},
      {"database", "user", [](Config& c, Pending&, const Origin&, const std::string& v) { c.database.user = v; }},
      {"database", "password",
       [](Config& c, Pending& p, const Origin&, const std::string& v) {
         c.database.password = v;
         // Set even for an empty password: what counts later is that the file has the key, both
         // for the clash with password_file and for the warning about the file's permissions.
         p.password_set = true;
       }},
      {"database", "password_file",
       [](Config&, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the path is empty");
         p.password_file = v;
       }},
      {"database", "connect_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.database.connect_timeout = ParseInt(o, v, 1, 3600);
       }},
      {"database", "pool_size",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // Zero is within the range because it has a meaning of its own: no pool, with a login for
         // every call.
         c.database.pool_size = ParseInt(o, v, 0, 1000);
       }},
      {"database", "pool_idle_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.database.pool_idle_timeout = ParseInt(o, v, 1, 86400);
       }},
      {"database", "query_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // Zero is allowed, unlike for the timeouts above, and stands for no limit.
         c.database.query_timeout = ParseInt(o, v, 0, 86400);
       }},
      {"database", "odbc_driver", [](Config& c, Pending&, const Origin&, const std::string& v) { c.database.odbc_driver = v; }},
      {"database", "encrypt",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         using Mode = DatabaseTls::Mode;
         const std::pair<const char*, Mode> modes[] = {
             {"off", Mode::kOff}, {"prefer", Mode::kPrefer}, {"require", Mode::kRequire}, {"verify", Mode::kVerify}};
         for (const auto& [name, mode] : modes) {
           if (v == name) {
             c.database.tls.mode = mode;
             c.database.tls.mode_set = true;
             // Recorded together with the mode, since verify can still fail in SettleTls, long
             // after this line of the file has been read.
             p.encrypt_origin = o;
             return;
           }
         }
         Fail(o, "expected off, prefer, require or verify, not \"" + v + "\"");
       }},
      {"database", "ca_file", [](Config& c, Pending& p, const Origin& o, const std::string& v) { TlsFile(c.database.tls.ca_file, p, o, v); }},
      {"database", "cert_file", [](Config& c, Pending& p, const Origin& o, const std::string& v) { TlsFile(c.database.tls.cert_file, p, o, v); }},
      {"database", "key_file", [](Config& c, Pending& p, const Origin& o, const std::string& v) { TlsFile(c.database.tls.key_file, p, o, v); }},
      {"database", "server_name",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the name is empty");
         c.database.tls.server_name = v;
         p.server_name_origin = o;
       }},
      {"regional", "short_date_format",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the format is empty");
         c.regional.short_date_format = v;
         p.short_date_set = true;
       }},
      {"regional", "long_time_format",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the format is empty");
         c.regional.long_time_format = v;
         p.long_time_set = true;
       }},
      {"regional", "decimal_separator",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         // The size is counted in bytes, so a UTF-8 character outside ASCII is refused for having
         // more than one. A blank has to be written in quotes, as " ", because ReadFile trims the
         // bare value to nothing.
         if (v.size() != 1) Fail(o, "expected exactly one (ASCII) character");
         c.regional.decimal_separator = v[0];
         p.separator_set = true;
       }},
      {"listener", "bind",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (v != "loopback" && v != "any") Fail(o, "expected loopback or any, not \"" + v + "\"");
         c.listener.bind_any = v == "any";
       }},
      {"listener", "connections",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.listener.connections = ParseInt(o, v, 1, 65536); }},
      {"publisher", "target_namespace",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the namespace is empty");
         c.publisher.target_namespace = v;
       }},
      {"publisher", "public_base_url",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (!text::StartsWith(v, "http://") && !text::StartsWith(v, "https://")) {
           Fail(o, "expected an http:// or https:// URL, not \"" + v + "\"");
         }
         c.publisher.public_base_url = v.back() == '/' ? v.substr(0, v.size() - 1) : v;
       }},
      {"http", "body_limit",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // The byte sizes do not go through ParseInt, whose limits and result are ints. The -1
         // passed here is below every accepted value, so a text that yields it is refused by the
         // next line together with negative numbers.
         c.http.body_limit = text::ParseInteger(v, -1);
         if (c.http.body_limit < 0) Fail(o, "expected a number of bytes");
       }},
      {"http", "read_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.read_timeout = ParseInt(o, v, 1, 3600); }},
      {"http", "idle_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.idle_timeout = ParseInt(o, v, 1, 3600); }},
      {"http", "drain_grace",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.drain_grace = ParseInt(o, v, 0, 3600); }},
      {"http", "drain_timeout",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.drain_timeout = ParseInt(o, v, 0, 3600); }},
      {"http", "threads",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.threads = ParseInt(o, v, 1, 32); }},
      {"http", "max_connections",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.http.max_connections = ParseInt(o, v, 1, 65536); }},
      {"http", "unsent_answer_bytes",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.http.unsent_answer_bytes = text::ParseInteger(v, -1);
         // Zero is refused here, while the two byte settings below accept it as the way to turn
         // their feature off.
         if (c.http.unsent_answer_bytes < 1) Fail(o, "expected a number of bytes above 0");
       }},
      {"http", "compress_min_bytes",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.http.compress_min_bytes = text::ParseInteger(v, -1);
         if (c.http.compress_min_bytes < 0) Fail(o, "expected a number of bytes (0: never)");
       }},
      {"http", "keep_answer_bytes",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.http.keep_answer_bytes = text::ParseInteger(v, -1);
         if (c.http.keep_answer_bytes < 0) Fail(o, "expected a number of bytes (0: keep none)");
       }},
      {"http", "trusted_proxies",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         c.http.trusted_proxies = IpAddressList(o, v);
       }},
      {"auth", "users_file",
       [](Config&, Pending& p, const Origin& o, const std::string& v) {
         if (v.empty()) Fail(o, "the path is empty");
         p.users_file = v;
       }},
      {"auth", "public_descriptions",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.public_descriptions = ParseSwitch(o, v); }},
      {"auth", "require_tls",
       [](Config& c, Pending& p, const Origin& o, const std::string& v) {
         c.auth.require_tls = ParseSwitch(o, v);
         // Remembered whichever value was written, so that LoadConfig can warn when the key stands
         // there without a users_file.
         p.require_tls_set = true;
       }},
      {"auth", "realm",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // The realm is sent as an HTTP quoted string: no quote, backslash or control.
         if (v.empty() || v.find_first_of("\"\\") != std::string::npos ||
             std::any_of(v.begin(), v.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
           Fail(o, "expected a non-empty text without quotes, backslashes or control characters");
         c.auth.realm = v;
       }},
      {"auth", "created_window",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.created_window = ParseInt(o, v, 1, 86400); }},
      {"auth", "cache_seconds",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.cache_seconds = ParseInt(o, v, 0, 86400); }},
      {"auth", "cache_entries",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.cache_entries = ParseInt(o, v, 0, 1000000); }},
      {"auth", "max_failures",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.max_failures = ParseInt(o, v, 1, 1000000); }},
      {"auth", "failure_window",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.auth.failure_window = ParseInt(o, v, 1, 86400); }},
      // [log]
      {"log", "access",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.log.access = ParseSwitch(o, v); }},
      {"log", "format",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (v != "text" && v != "json") Fail(o, "expected text or json, not \"" + v + "\"");
         c.log.json = v == "json";
       }},
      {"log", "slow_call_ms",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // The upper limit is 24 hours in milliseconds, which still fits an int.
         c.log.slow_call_ms = ParseInt(o, v, 0, 86400000);
       }},
      {"log", "envelopes",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         using E = LogSettings::Envelopes;
         if (v == "off") c.log.envelopes = E::kOff;
         else if (v == "faults") c.log.envelopes = E::kFaults;
         else if (v == "all") c.log.envelopes = E::kAll;
         else Fail(o, "expected off, faults or all, not \"" + v + "\"");
       }},
      {"log", "envelope_bytes",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         // The range runs from 256 bytes to 16 << 20, which is 16777216 bytes or 16 MiB.
         c.log.envelope_bytes = ParseInt(o, v, 256, 16 << 20);
       }},
      {"log", "redact",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.log.redact = NameList(o, v); }},
      {"log", "redact_records",
       [](Config& c, Pending&, const Origin& o, const std::string& v) { c.log.redact_records = ParseSwitch(o, v); }},
      {"admin", "listen",
       [](Config& c, Pending&, const Origin& o, const std::string& v) {
         if (v.find(':') == std::string::npos) Fail(o, "expected HOST:PORT, not \"" + v + "\"");
         c.admin.listen = v;
       }},
  };
  return keys;
}

// Compares exactly, so both names must be in lower case already. Returns nullptr for an unknown
// pair, which ReadFile turns into an error.
const Key* FindKey(const std::string& section, const std::string& name) {
  for (const auto& k : Keys()) {
    if (section == k.section && name == k.name) return &k;
  }
  return nullptr;
}

// A section exists through its rows: it is known as soon as one key in the table names it. This
// lets ReadFile report a misspelt header at its own line, before any of the keys below it.
bool KnownSection(const std::string& section) {
  for (const auto& k : Keys()) {
    if (section == k.section) return true;
  }
  return false;
}

// Reads line by line and hands each value to its setter at once, so errors appear in the order of
// the file. Checks that need several keys are left to LoadConfig, because the keys may come in any
// order.
void ReadFile(const std::string& file, Config& c, Pending& p) {
  std::ifstream in(file);
  if (!in) throw EConfigError("cannot read config file " + file);
  std::string line, section;
  // Holds "section.key" for the whole file, so a key is caught as a repeat even when its section
  // is opened a second time further down.
  std::set<std::string> seen;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file + ":" + std::to_string(number);
    const std::string t(text::Trim(line));
    // Only a line that begins with one of these signs is a comment. After a value they belong to
    // it: "user = kiv ; main" sets the user to "kiv ; main".
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      // A lone "[" fails here, as its last character is not "]". The text therefore has at least
      // two characters when 2 is subtracted from its size below. "[]" gives an empty name, which
      // no row has, and is reported as unknown.
      if (t.back() != ']') throw EConfigError(where + ": malformed section header " + t);
      section = text::LowerAscii(text::Trim(std::string_view(t).substr(1, t.size() - 2)));
      if (!KnownSection(section)) throw EConfigError(where + ": unknown section [" + section + "]");
      continue;
    }
    // The first "=" divides the line, so "password = a=b" gives the value "a=b". The key is
    // lowered, but the value keeps its case.
    const auto eq = t.find('=');
    if (eq == std::string::npos) throw EConfigError(where + ": expected key = value");
    const std::string key = text::LowerAscii(text::Trim(std::string_view(t).substr(0, eq)));
    std::string value(text::Trim(std::string_view(t).substr(eq + 1)));
    // Blanks outside the quotes have been trimmed by now, and those inside survive. The size test
    // keeps a single quote character from counting as both the opening and the closing one. Just
    // one pair is removed, and there are no escapes inside.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);  // quotes keep outer blanks
    }
    if (section.empty()) throw EConfigError(where + ": key " + key + " outside a section");
    const Key* k = FindKey(section, key);
    if (!k) throw EConfigError(where + ": unknown key " + key + " in [" + section + "]");
    if (!seen.insert(section + "." + key).second) {
      throw EConfigError(where + ": key " + key + " in [" + section + "] is set twice");
    }
    // An empty value is passed on as well; each setter decides whether it accepts one, as host
    // does and path does not.
    k->set(c, p, Origin{where, key}, value);
  }
}

// A variable that is set but empty counts as not set, so it cannot be used to blank out a value
// from the file.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Must run after ReadFile, since whatever is stored last wins. Most values go through the same
// setters as the file's, and so through the same checks, with an origin that names the variable.
void ApplyEnvironment(Config& c, Pending& p) {
  static const std::pair<const char*, const char*> overrides[] = {
      {"KIVDATA_DB_DRIVER", "driver"}, {"KIVDATA_DB_PATH", "path"},
      {"KIVDATA_DB_HOST", "host"},     {"KIVDATA_DB_PORT", "port"},
      {"KIVDATA_DB_NAME", "database"}, {"KIVDATA_DB_USER", "user"},
      {"KIVDATA_DB_PASSWORD", "password"}, {"KIVDATA_DB_ENCRYPT", "encrypt"},
      {"KIVDATA_DB_CA_FILE", "ca_file"},
  };
  for (const auto& [variable, key] : overrides) {
    const char* v = Env(variable);
    if (!v) continue;
    Origin o{std::string("environment variable ") + variable, key};
    if (std::string_view(key) == "path") {
      // Being absolute, the path is left as it is when LoadConfig joins it with the folder of the
      // config file.
      p.path = fs::absolute(v).string();  // relative to the working folder, not the file
    } else if (std::string_view(key) == "ca_file") {
      TlsFile(c.database.tls.ca_file, p, o, fs::absolute(v).string());
    } else if (std::string_view(key) == "password") {
      // `password_set` is left alone on purpose: it speaks of the file only, and a password from
      // the environment must neither clash with password_file nor cause the warning about the
      // config file's permissions.
      c.database.password = v;  // wins over password and password_file of the file
    } else {
      // Used without a null check, so every key in the list above needs its row in the [database]
      // section.
      FindKey("database", key)->set(c, p, o, v);
    }
  }
}

std::string ReadPasswordFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EConfigError("cannot read password file " + file);
  std::string password;
  // Takes the first line alone. Blanks around the password are kept, since they may be part of it,
  // and only the CR of a Windows line end is removed. An empty file gives an empty password.
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Looks at the read bits of group and others: mode 0640 gives true and 0600 gives false. A file
// that stat cannot examine gives false, so no warning is made for it.
bool ReadableByOthers(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

struct LocaleHandle {
  locale_t loc;
  // The empty name takes the locale from the environment variables (LC_ALL, LC_TIME and so on)
  // without changing the locale of the process. If that one is not installed, "C" is tried; `loc`
  // can still be null after that, so users of the handle test it.
  explicit LocaleHandle(int mask) : loc(newlocale(mask, "", nullptr)) {
    if (!loc) loc = newlocale(mask, "C", nullptr);
  }
  ~LocaleHandle() {
    if (loc) freelocale(loc);
  }
  // A copy would free the same locale a second time.
  LocaleHandle(const LocaleHandle&) = delete;
  LocaleHandle& operator=(const LocaleHandle&) = delete;
};

std::string LocaleDateFormat() {
  LocaleHandle l(LC_TIME_MASK);
  // The text belongs to the locale object. It is copied into the returned string before `l` goes
  // out of scope and frees that object.
  return l.loc ? nl_langinfo_l(D_FMT, l.loc) : "%m/%d/%y";
}

}  // namespace

// The names are those the `encrypt` key accepts, so a result can be written back as a setting.
// There is no default case, which lets the compiler warn when a new mode lacks its name.
const char* EncryptName(DatabaseTls::Mode mode) {
  switch (mode) {
    case DatabaseTls::Mode::kOff: return "off";
    case DatabaseTls::Mode::kPrefer: return "prefer";
    case DatabaseTls::Mode::kRequire: return "require";
    case DatabaseTls::Mode::kVerify: return "verify";
  }
  return "?";
}

// Rewrites a strftime pattern so that years come out with four digits: "%d.%m.%y" becomes
// "%d.%m.%Y". Other conversions are copied unchanged, so a pattern that has been widened already
// stays the same.
std::string WidenYear(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" at the very end starts no conversion and is copied like ordinary text.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    // Flags and width between "%" and the conversion stay as they are.
    std::size_t j = i + 1;
    while (j < pattern.size() && std::string_view("_-0^#EO123456789").find(pattern[j]) != std::string_view::npos) ++j;
    // The pattern ended among the flags, as in "%d %-". The unfinished rest is copied as it
    // stands, and the loop ends because nothing is left to read.
    if (j == pattern.size()) {
      out += pattern.substr(i);
      break;
    }
    // Includes the "%" itself, so "%Ey" is taken as "%E" and "y" and becomes "%EY".
    const std::string prefix = pattern.substr(i, j - i);
    switch (pattern[j]) {
      case 'y': out += prefix + 'Y'; break;
      case 'g': out += prefix + 'G'; break;
      // %D is short for %m/%d/%y and hides its two-digit year, so it is written out; flags in
      // front of it are dropped.
      case 'D': out += "%m/%d/%Y"; break;
      case 'x': {
        // %x stands for the locale's own date format, which may have a short year, so that format
        // is fetched and widened in turn. If it contains %x itself, expanding it would lead back
        // here without end, and a fixed format is used instead.
        const std::string d = LocaleDateFormat();
        out += d.find("%x") == std::string::npos ? WidenYear(d) : "%Y-%m-%d";
        break;
      }
      // Also covers "%%": both characters are consumed together, so in "%%y" the y is plain text
      // and is not widened.
      default: out += prefix + pattern[j];
    }
    // Skips to the conversion character, and the loop's own step then moves past it.
    i = j;
  }
  return out;
}

// Supplies the regional values for whatever the configuration leaves open. Both date and time
// formats are widened here, so callers get four-digit years without a further step.
RegionalSettings LocaleRegionalSettings() {
  RegionalSettings r;
  LocaleHandle l(LC_TIME_MASK | LC_NUMERIC_MASK);
  // No locale at all, not even "C": fixed formats are returned, and the decimal separator keeps
  // the default of RegionalSettings.
  if (!l.loc) {
    r.short_date_format = "%m/%d/%Y";
    r.long_time_format = "%H:%M:%S";
    return r;
  }
  r.short_date_format = WidenYear(nl_langinfo_l(D_FMT, l.loc));
  r.long_time_format = WidenYear(nl_langinfo_l(T_FMT, l.loc));
  const std::string radix = nl_langinfo_l(RADIXCHAR, l.loc);
  // A separator outside ASCII (a few locales have one) cannot be one char; keep ".".
  r.decimal_separator = radix.size() == 1 ? radix[0] : '.';
  // A locale may define no format, and an empty pattern would print nothing, so both get the same
  // fixed values as above.
  if (r.short_date_format.empty()) r.short_date_format = "%m/%d/%Y";
  if (r.long_time_format.empty()) r.long_time_format = "%H:%M:%S";
  return r;
}

// A path given by the caller comes first, then KIVDATA_CONFIG; with neither, no file is read and
// the settings are defaults plus environment overrides. A file that is named but cannot be opened
// is an error, not a reason to fall back to the defaults.
Config LoadConfig(const std::string& path) {
  Config c;
  Pending p;
  std::string file = path;
  if (file.empty()) {
    if (const char* v = Env("KIVDATA_CONFIG")) file = v;
  }
  if (!file.empty()) {
    // Made absolute before use, so that messages show the full path and parent_path below yields a
    // real folder: "etc/kiv.ini" started from /srv becomes /srv/etc/kiv.ini, with /srv/etc as the
    // base.
    file = fs::absolute(file).lexically_normal().string();
    ReadFile(file, c, p);
    c.file = file;
  }
  ApplyEnvironment(c, p);

  // Relative paths in the file are taken from the folder of the file, so the result does not
  // depend on where the program was started. Without a file the working folder takes its place.
  const fs::path base = file.empty() ? fs::current_path() : fs::path(file).parent_path();
  c.database.path = (base / (p.path.empty() ? "forwardmail.db" : p.path)).lexically_normal().string();
  if (!p.password_file.empty()) {
    // An error even when the environment supplies the password, because the file contradicts
    // itself either way.
    if (p.password_set) {
      throw EConfigError(file + ": [database] sets both password and password_file");
    }
    const std::string pwfile = (base / p.password_file).lexically_normal().string();
    // With a password in the environment the file is not opened, so it may then be missing. Its
    // permissions are looked at in both cases.
    if (!Env("KIVDATA_DB_PASSWORD")) c.database.password = ReadPasswordFile(pwfile);
    if (ReadableByOthers(pwfile)) {
      c.warnings.push_back("password file " + pwfile +
                           " is readable by other users; restrict it (chmod 600)");
    }
  }
  // Depends on what the file contains and not on which password is in use, so it also warns when
  // the environment has overridden the one in the file.
  if (p.password_set && !file.empty() && ReadableByOthers(file)) {
    c.warnings.push_back("config file " + file +
                         " holds a password and is readable by other users; restrict it "
                         "(chmod 600) or use password_file or KIVDATA_DB_PASSWORD");
  }
  if (!p.users_file.empty()) {
    c.auth.users_file = (base / p.users_file).lexically_normal().string();
  } else if (p.require_tls_set || !c.auth.public_descriptions) {
    // `require_tls` leads here when it is written with either value, `public_descriptions` only
    // when it is switched off.
    c.warnings.push_back("[auth] has no users_file, so callers are not checked and its other "
                         "keys have no effect");
  }
  // Zero means that no port was given, since the setter accepts 1 to 65535 only. It has to be
  // decided here and not in the setter for the driver, which may come after the port or be
  // replaced by the environment. SQLite keeps the zero.
  if (c.database.port == 0) {
    if (c.database.driver == "mssql") c.database.port = 1433;
    if (c.database.driver == "postgresql") c.database.port = 5432;
  }
  // Tested before SettleTls, which compares server_name with the host. A unix socket folder counts
  // as a host here.
  if (c.database.driver != "sqlite" && c.database.host.empty()) {
    throw EConfigError((file.empty() ? std::string("settings") : file) +
                       ": [database] driver " + c.database.driver + " needs a host");
  }
  SettleTls(c.database, p, base);

  // Read last and used for just those values that were not written. Formats from the configuration
  // are widened as well, so a configured "%d/%m/%y" still shows four-digit years.
  const RegionalSettings locale = LocaleRegionalSettings();
  c.regional.short_date_format =
      p.short_date_set ? WidenYear(c.regional.short_date_format) : locale.short_date_format;
  c.regional.long_time_format =
      p.long_time_set ? WidenYear(c.regional.long_time_format) : locale.long_time_format;
  if (!p.separator_set) c.regional.decimal_separator = locale.decimal_separator;
  return c;
}

// The help is written by hand: keys, ranges and defaults are repeated here as text, and nothing
// compares them with the table or the structs. A change there has to be made here too. The path of
// the system's CA store is the exception, being taken from its constant.
std::string ConfigHelpText() {
  // The raw string is closed and reopened around that path. Inside it a closing bracket directly
  // followed by a double quote would end the literal, so the text must not contain that pair; line
  // breaks and blanks are printed exactly as typed.
  return R"(Settings: one INI file, given by --config=FILE or KIVDATA_CONFIG (no file: all defaults).
An unknown section or key is an error.

[database]
  driver            sqlite, mssql or postgresql                    (sqlite)
  path              the SQLite file                                (forwardmail.db beside the
                                                                    config file, else in the
                                                                    working folder)
  host, port        the server; a named SQL Server instance as     (port 1433 for mssql,
                    host\instance                                   5432 for postgresql)
  database, user    the database and the login name
  password          the login's password (or password_file: a file holding it on its
  password_file     first line); never logged
  connect_timeout   seconds until a login attempt fails, and the    (15)
                    longest wait for a pooled connection
  pool_size         most connections open at once; 0: log in for    (8)
                    every call and out again after it
  pool_idle_timeout seconds an unused pooled connection stays open  (60)
  query_timeout     seconds a statement may run before it is        (30)
                    cancelled and the call fails; 0: no limit
  odbc_driver       ODBC driver library path or registered name    (FreeTDS, SQLite3)
                    (postgresql is reached through libpq, no ODBC)
  encrypt           the link to the server (not SQLite, nor a       (verify)
                    PostgreSQL unix socket): off; prefer (TLS when
                    offered, unchecked); require (TLS, certificate
                    unchecked); verify (TLS, the certificate chains
                    to ca_file and names server_name)
  ca_file           PEM file of the CA(s) to trust under verify     (the system's CA store,
                                                                    )" + std::string(kSystemCaFile) + R"()
  server_name       the name the server's certificate must hold     (host)
  cert_file,        a client certificate and its key (PostgreSQL    (none)
  key_file          only)
[regional]
  short_date_format strftime pattern of dates                      (from LC_TIME)
  long_time_format  strftime pattern of times                      (from LC_TIME)
  decimal_separator one character                                  (from LC_NUMERIC)
                    two-digit years are always widened to four digits
[listener]
  bind              loopback or any                                (loopback)
  connections       relay connections served at once; more are     (256)
                    closed at once
[publisher]
  target_namespace  the publisher's target namespace               (http://tempuri.org/)
  public_base_url   fixed base of the addresses in the WSDL and    (none: from the
                    pages, as https://soap.example.com              request)
[http]              the standalone HTTP server (kivdata --http=HOST:PORT); body_limit,
                    drain_timeout and keep_answer_bytes apply relay-hosted too
  body_limit        largest request body in bytes; larger: 413    (67108864)
  read_timeout      seconds to receive a request once begun, and   (30)
                    to send its answer
  idle_timeout      seconds a kept-alive connection may wait for   (75)
                    its next request
  drain_grace       seconds after SIGTERM that the listener still  (2)
                    accepts, each answer closing its connection,
                    and /readyz answers 503; 0: close at once
                    (standalone only)
  drain_timeout     seconds requests in flight then get to finish  (10)
                    on SIGTERM; a second signal ends at once
  threads           requests served at once, 1 to 32               (8)
  max_connections   connections open at once, 1 to 65536; more     (1024)
                    get 503 and are closed at once
  unsent_answer_bytes bytes of answers made but not yet read by   (1073741824)
                    their callers; a large answer beyond it gets
                    503 with Retry-After
  compress_min_bytes answers larger than this are compressed     (8192)
                    (gzip, deflate) when the client accepts it;
                    0: never
  keep_answer_bytes memory of large answers kept for the next      (536870912)
                    answers instead of given back to the system,
                    in both modes; 0: keep none
  trusted_proxies   IP addresses whose X-Forwarded-Proto and       (none)
                    X-Forwarded-Host name the address the caller
                    reached (the WSDL's port address)
[auth]              who may call; off (every caller answered, as always) unless
                    users_file is set
  users_file        one user a line, name:hash[:interfaces]; the   (none: off)
                    hash from htpasswd -B (bcrypt), or mkpasswd -m
                    yescrypt or sha-512; interfaces (IKivData,...)
                    limit the user to those; reread on SIGHUP
  public_descriptions WSDL, listings, service pages and            (on)
                    WS-Inspection answered without credentials
  require_tls       credentials only over HTTPS, as a trusted      (on)
                    proxy reports it with X-Forwarded-Proto: https
  realm             realm of WWW-Authenticate: Basic               (KivData)
  created_window    seconds a UsernameToken's Created may lie      (300)
                    back; its Nonce is remembered as long
  cache_seconds     seconds a verified user and password are       (300)
                    trusted without hashing again; 0: never
  cache_entries     most verified pairs kept                       (1024)
  max_failures      failed logins of one caller address within     (10)
  failure_window    failure_window seconds; beyond them its calls  (60)
                    get 429 Too Many Requests until it passes
[admin]             the operators' listener, in both modes
  listen            HOST:PORT of GET /metrics, /healthz, /readyz   (off)
                    (keep it on a loopback address)
[log]               what the service writes to stderr (the journal under systemd)
  access            on: one line per call (method, path, status,   (on)
                    bytes, time, time in the database, operation,
                    fault, caller, request id, trace context)
  format            text (readable) or json (one object a line)    (text)
  slow_call_ms      calls slower than this many ms are also logged (0: off)
                    with their phases (pool wait, login, statement,
                    writing the answer)
  envelopes         off, faults or all: log the request and answer (off)
                    envelopes of those calls. They hold personal
                    data: see redact
  envelope_bytes    each logged envelope is cut after this many    (65536)
                    bytes, the cut marked
  redact            local names of elements whose text is replaced (Name, Password)
                    by "[redacted]" before an envelope is logged
  redact_records    on: the record list text of answers is         (on)
                    replaced as a whole

Environment overrides: KIVDATA_DB_DRIVER, KIVDATA_DB_PATH, KIVDATA_DB_HOST, KIVDATA_DB_PORT,
KIVDATA_DB_NAME, KIVDATA_DB_USER, KIVDATA_DB_PASSWORD, KIVDATA_DB_ENCRYPT, KIVDATA_DB_CA_FILE.
Registry store: KIVRELAY_REGISTRY (else ${XDG_CONFIG_HOME:-~/.config}/kivrelay/registry.reg).
)";
}

}  // namespace kiv
