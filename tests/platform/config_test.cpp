// The settings file, its errors, the environment overrides and the regional defaults.
#include "platform/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/errors.h"

namespace kiv {
namespace {

// Gives each test an empty directory and an environment without the KIVDATA variables. LoadConfig
// reads both files and environment, so a variable set in the developer's shell would otherwise
// change the results.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kivdata-config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : kVariables) ::unsetenv(v);
  }
  void TearDown() override {
    // setenv lasts as long as the process, so what one test sets has to be removed before the next
    // one loads a configuration.
    for (const char* v : kVariables) ::unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  // The default mode is 0600 because a file that holds a password and is readable by others adds a
  // warning, which would upset tests that expect none. Writing the same name again replaces both
  // content and mode.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The message of the EConfigError that loading `content` raises.
  std::string ErrorOf(const std::string& content) {
    // The name is fixed, so callers can expect the message to begin with dir_ + "/bad.ini". Each
    // call overwrites the file of the one before.
    const std::string path = Write("bad.ini", content);
    try {
      LoadConfig(path);
    } catch (const EConfigError& e) {
      return e.message();
    }
    // This text contains no line position, so a mistake that loads without an error fails the
    // caller's search.
    return "(no error)";
  }

  // A variable that a test sets must be in this list, or it leaks into the tests that run after
  // it.
  static constexpr const char* kVariables[] = {
      "KIVDATA_CONFIG",    "KIVDATA_DB_DRIVER", "KIVDATA_DB_PATH", "KIVDATA_DB_HOST",
      "KIVDATA_DB_PORT",   "KIVDATA_DB_NAME",   "KIVDATA_DB_USER", "KIVDATA_DB_PASSWORD",
      "KIVDATA_DB_ENCRYPT", "KIVDATA_DB_CA_FILE"};
  std::string dir_;
};

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  // An empty path means that no file was named. As SetUp has also removed KIVDATA_CONFIG, only
  // built-in values and the locale are left.
  const Config c = LoadConfig("");
  EXPECT_EQ(c.file, "");
  EXPECT_EQ(c.database.driver, "sqlite");
  // With no file to stand beside, the default database path is resolved against the working
  // directory.
  EXPECT_EQ(c.database.path, (std::filesystem::current_path() / "forwardmail.db").string());
  EXPECT_EQ(c.database.connect_timeout, 15);
  EXPECT_EQ(c.database.pool_size, 8);
  EXPECT_EQ(c.database.pool_idle_timeout, 60);
  EXPECT_EQ(c.database.query_timeout, 30);
  EXPECT_FALSE(c.listener.bind_any);
  EXPECT_EQ(c.publisher.target_namespace, "http://tempuri.org/");
  EXPECT_FALSE(c.regional.short_date_format.empty());
  // The locale decides the actual format, so the test only requires that no two-digit year is left
  // in it.
  EXPECT_EQ(c.regional.short_date_format.find("%y"), std::string::npos);
  EXPECT_TRUE(c.warnings.empty());
}

TEST_F(ConfigTest, ReadsEverySectionAndResolvesBesideTheFile) {
  // The content also covers syntax: both comment signs, a blank line, a section name with a
  // capital, a backslash in a value, and quotes around a value with outer blanks and a semicolon.
  const std::string path = Write("kiv.ini",
                                 "; comment\n"
                                 "# another\n"
                                 "[database]\n"
                                 "driver = mssql\n"
                                 "host = db.example\\SQLEXPRESS\n"
                                 "database = Mail\n"
                                 "user = kiv\n"
                                 "password = \" s3cret; \"\n"
                                 "connect_timeout = 5\n"
                                 "pool_size = 0\n"
                                 "pool_idle_timeout = 300\n"
                                 "query_timeout = 0\n"
                                 "path = data/mail.db\n"
                                 "\n"
                                 "[Regional]\n"
                                 "short_date_format = %d.%m.%y\n"
                                 "long_time_format = %H:%M:%S\n"
                                 "decimal_separator = ,\n"
                                 "[listener]\n"
                                 "bind = any\n"
                                 "[publisher]\n"
                                 "target_namespace = urn:example\n");
  const Config c = LoadConfig(path);
  EXPECT_EQ(c.file, path);
  EXPECT_EQ(c.database.driver, "mssql");
  EXPECT_EQ(c.database.host, "db.example\\SQLEXPRESS");
  // The file sets no port, so 1433 comes from the choice of the mssql driver.
  EXPECT_EQ(c.database.port, 1433);
  EXPECT_EQ(c.database.database, "Mail");
  EXPECT_EQ(c.database.user, "kiv");
  // The quotes are removed, while the blank before and after and the semicolon inside them are
  // kept.
  EXPECT_EQ(c.database.password, " s3cret; ");
  EXPECT_EQ(c.database.connect_timeout, 5);
  EXPECT_EQ(c.database.pool_size, 0);
  EXPECT_EQ(c.database.pool_idle_timeout, 300);
  EXPECT_EQ(c.database.query_timeout, 0);
  // A relative path in the file is joined to the directory of the file, not to the working
  // directory.
  EXPECT_EQ(c.database.path, dir_ + "/data/mail.db");
  EXPECT_EQ(c.regional.short_date_format, "%d.%m.%Y");  // widened
  EXPECT_EQ(c.regional.decimal_separator, ',');
  EXPECT_TRUE(c.listener.bind_any);
  EXPECT_EQ(c.publisher.target_namespace, "urn:example");
  EXPECT_TRUE(c.warnings.empty());  // mode 0600

  // The file is found through KIVDATA_CONFIG too, and the environment wins over it.
  ::setenv("KIVDATA_CONFIG", path.c_str(), 1);
  ::setenv("KIVDATA_DB_DRIVER", "postgresql", 1);
  ::setenv("KIVDATA_DB_HOST", "/run/pg", 1);
  ::setenv("KIVDATA_DB_PORT", "6543", 1);
  ::setenv("KIVDATA_DB_NAME", "other", 1);
  ::setenv("KIVDATA_DB_USER", "u2", 1);
  ::setenv("KIVDATA_DB_PASSWORD", "pw2", 1);
  ::setenv("KIVDATA_DB_PATH", "rel.db", 1);
  // The empty argument makes LoadConfig take the path from KIVDATA_CONFIG. The file is still read,
  // and the database variables then replace its values one by one.
  const Config e = LoadConfig("");
  EXPECT_EQ(e.file, path);
  EXPECT_EQ(e.database.driver, "postgresql");
  EXPECT_EQ(e.database.host, "/run/pg");
  EXPECT_EQ(e.database.port, 6543);
  EXPECT_EQ(e.database.database, "other");
  EXPECT_EQ(e.database.user, "u2");
  EXPECT_EQ(e.database.password, "pw2");
  // A relative path from the environment is resolved against the working directory, although a
  // file is in use. The same setting inside the file would be taken relative to that file.
  EXPECT_EQ(e.database.path, (std::filesystem::current_path() / "rel.db").string());
}

TEST_F(ConfigTest, MistakesNameFileLineAndKey) {
  const std::string file = dir_ + "/bad.ini";
  const struct {
    const char* content;
    const char* expected;
  } cases[] = {
      {"[database]\ndriver = sqlite\nhots = x\n", ":3: unknown key hots in [database]"},
      {"[databse]\n", ":1: unknown section [databse]"},
      {"[database]\nport = 99999\n", ":2: port: expected a whole number"},
      {"[database]\nport = 14x\n", ":2: port: expected a whole number"},
      {"[database]\npool_size = -1\n", ":2: pool_size: expected a whole number from 0"},
      {"[database]\npool_idle_timeout = 0\n", ":2: pool_idle_timeout: expected a whole number"},
      {"[database]\nquery_timeout = x\n", ":2: query_timeout: expected a whole number"},
      {"[database]\ndriver = oracle\n", ":2: driver: expected sqlite, mssql or postgresql"},
      {"[regional]\ndecimal_separator = ,,\n", ":2: decimal_separator"},
      {"[listener]\nbind = everywhere\n", ":2: bind"},
      {"driver = sqlite\n", ":1: key driver outside a section"},
      {"[database]\njust words\n", ":2: expected key = value"},
      {"[database]\nuser = a\nuser = b\n", ":3: key user in [database] is set twice"},
      {"[database]\ndriver = mssql\n", "needs a host"},
  };
  for (const auto& c : cases) {
    const std::string message = ErrorOf(c.content);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // The missing host is the entry without a position: no line can be blamed for a key that is
    // not there. The other messages have to begin with the file's path.
    if (std::string_view(c.expected).starts_with(":")) {
      // rfind with position 0 can only match at the very start, so this is a prefix test.
      EXPECT_EQ(message.rfind(file, 0), 0u) << message;
    }
  }
  // A file that is named but does not exist is an error, unlike the empty path, which gives the
  // defaults.
  EXPECT_THROW(LoadConfig(dir_ + "/missing.ini"), EConfigError);
  ::setenv("KIVDATA_DB_PORT", "0", 1);
  // Values from the environment are checked as well: port 0 is refused even though no file is
  // involved.
  EXPECT_THROW(LoadConfig(""), EConfigError);
}

TEST_F(ConfigTest, LinkSettingsDefaultToVerifyAndResolveBesideTheFile) {
  const Config none = LoadConfig("");
  EXPECT_EQ(none.database.tls.mode, DatabaseTls::Mode::kVerify);
  // mode_set tells a default from a written choice: it is false here and true below, where the
  // file has an encrypt line.
  EXPECT_FALSE(none.database.tls.mode_set);

  // One file stands in for the CA, the certificate and the key. It holds a single header line and
  // still loads, so LoadConfig does not look for a complete certificate in it.
  Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // The host is an IP address on purpose: with postgresql, a server_name that differs from a host
  // name is refused, as LinkMistakesNameTheSetting shows.
  const Config c = LoadConfig(Write("tls.ini",
      "[database]\ndriver = postgresql\nhost = 10.0.0.5\nencrypt = require\nca_file = ca.pem\n"
      "server_name = db.example\ncert_file = ca.pem\nkey_file = ca.pem\n"));
  EXPECT_EQ(c.database.tls.mode, DatabaseTls::Mode::kRequire);
  EXPECT_TRUE(c.database.tls.mode_set);
  EXPECT_EQ(c.database.tls.ca_file, dir_ + "/ca.pem");
  EXPECT_EQ(c.database.tls.server_name, "db.example");

  ::setenv("KIVDATA_DB_ENCRYPT", "off", 1);
  // The same file says "require", so getting kOff proves that the variable wins over it.
  EXPECT_EQ(LoadConfig(dir_ + "/tls.ini").database.tls.mode, DatabaseTls::Mode::kOff);
}

TEST_F(ConfigTest, LinkMistakesNameTheSetting) {
  // The file has to exist, so that the entries with cert_file and key_file fail on the rule they
  // are about and not because the file cannot be read.
  Write("ca.pem", "x");
  const struct {
    const char* content;
    const char* expected;
  } cases[] = {
      {"[database]\nencrypt = yes\n", ":2: encrypt: expected off, prefer, require or verify"},
      {"[database]\ndriver = mssql\nhost = h\nca_file = nope.pem\n", ":4: ca_file: cannot read "},
      {"[database]\ndriver = mssql\nhost = 10.0.0.5\nserver_name = db\n",
       ":4: server_name: FreeTDS checks the certificate against host"},
      {"[database]\ndriver = postgresql\nhost = db1\nserver_name = db\n",
       ":4: server_name: a server_name other than host needs host as an IP address"},
      {"[database]\ndriver = postgresql\nhost = db\ncert_file = ca.pem\n",
       ":4: cert_file: cert_file and key_file go together"},
      {"[database]\ndriver = mssql\nhost = db\nkey_file = ca.pem\ncert_file = ca.pem\n",
       ":5: cert_file: client certificates (cert_file, key_file) are for PostgreSQL only"},
  };
  for (const auto& c : cases) {
    const std::string message = ErrorOf(c.content);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(message.rfind(dir_ + "/bad.ini", 0), 0u) << message;
  }
}

TEST_F(ConfigTest, PasswordStaysSecret) {
  // Never in an error message, even one about the password's own line or file.
  const std::string both = ErrorOf("[database]\npassword = hunter2\npassword_file = pw\n");
  // No file "pw" exists yet, so the conflict between the two keys is what gets reported, not an
  // unreadable password file.
  EXPECT_NE(both.find("both password and password_file"), std::string::npos) << both;
  EXPECT_EQ(both.find("hunter2"), std::string::npos);

  // A readable file that holds a password gets a warning, without the password in it.
  const std::string open = Write("open.ini", "[database]\npassword = hunter2\n", 0644);
  // Mode 0644 does not stop the load: the settings are returned and the problem is only listed in
  // `warnings`.
  const Config c = LoadConfig(open);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_NE(c.warnings[0].find(open), std::string::npos);
  EXPECT_EQ(c.warnings[0].find("hunter2"), std::string::npos);
  // The mode alone is no reason to warn: this file is just as readable but holds no password.
  EXPECT_TRUE(LoadConfig(Write("open2.ini", "[database]\nuser = x\n", 0644)).warnings.empty());

  // password_file: the first line, read beside the config file; the file itself is checked.
  Write("pw", "from-file\nsecond line\n", 0600);
  // The config file is readable by others, but it contains only the name of the password file. The
  // mode that counts is that of "pw", here 0600.
  const Config f = LoadConfig(Write("pwf.ini", "[database]\npassword_file = pw\n", 0644));
  // Only the first line is used, without its newline, so "second line" does not become part of the
  // password.
  EXPECT_EQ(f.database.password, "from-file");
  EXPECT_TRUE(f.warnings.empty());
  Write("pw", "from-file\n", 0644);
  // The config file is unchanged since the load above; the new mode of "pw" alone brings the
  // warning.
  EXPECT_EQ(LoadConfig(dir_ + "/pwf.ini").warnings.size(), 1u);

  // The help is asked for after a password has been loaded, to show that it does not repeat loaded
  // values.
  EXPECT_EQ(ConfigHelpText().find("from-file"), std::string::npos);
}

TEST_F(ConfigTest, HelpListsEverySettingAndVariable) {
  const std::string help = ConfigHelpText();
  // When a setting is added to LoadConfig, add its name here too, so that the help text cannot
  // fall behind. The search is for a substring anywhere in the text.
  for (const char* word :
       {"[database]", "driver", "path", "host", "port", "database", "user", "password",
        "password_file", "connect_timeout", "pool_size", "pool_idle_timeout", "query_timeout",
        "[regional]", "short_date_format", "long_time_format",
        "decimal_separator", "[listener]", "bind", "[publisher]", "target_namespace",
        "KIVDATA_CONFIG", "--config=FILE", "KIVDATA_DB_DRIVER", "KIVDATA_DB_PATH",
        "KIVDATA_DB_HOST", "KIVDATA_DB_PORT", "KIVDATA_DB_NAME", "KIVDATA_DB_USER",
        "KIVDATA_DB_PASSWORD", "KIVRELAY_REGISTRY", "encrypt", "ca_file", "server_name",
        "cert_file", "key_file", "KIVDATA_DB_ENCRYPT", "KIVDATA_DB_CA_FILE"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

TEST_F(ConfigTest, ListenerConnectionsHaveADefaultAndLimits) {
  EXPECT_EQ(LoadConfig("").listener.connections, 256);
  EXPECT_EQ(LoadConfig(Write("l.ini", "[listener]\nconnections = 3\n")).listener.connections, 3);
  for (const char* bad : {"[listener]\nconnections = 0\n", "[listener]\nconnections = many\n"})
    EXPECT_NE(ErrorOf(bad).find(":2: "), std::string::npos) << bad << ErrorOf(bad);
  EXPECT_NE(ConfigHelpText().find("connections"), std::string::npos);
}

TEST_F(ConfigTest, HttpSectionHasDefaultsLimitsAndHelp) {
  const HttpSettings d = LoadConfig("").http;
  // 64 << 20 is 67108864 bytes, or 64 MiB. The LL suffix makes the byte counts long long, as
  // larger limits such as 1 << 31 would not fit a 32-bit int.
  EXPECT_EQ(d.body_limit, 64LL << 20);
  EXPECT_EQ(d.read_timeout, 30);
  EXPECT_EQ(d.idle_timeout, 75);
  EXPECT_EQ(d.drain_grace, 2);
  EXPECT_EQ(d.drain_timeout, 10);
  EXPECT_EQ(d.threads, 8);
  EXPECT_EQ(d.compress_min_bytes, 8192);
  EXPECT_EQ(d.keep_answer_bytes, 512LL << 20);
  EXPECT_EQ(d.max_connections, 1024);
  EXPECT_EQ(d.unsent_answer_bytes, 1LL << 30);
  EXPECT_TRUE(d.trusted_proxies.empty());

  // Each value in [http] differs from its default, so a key that is read but not stored shows up.
  // threads = 32 is also the largest accepted number, since 33 is refused below.
  const Config all = LoadConfig(Write("http.ini",
                                      "[http]\nbody_limit = 1024\nread_timeout = 5\n"
                                      "idle_timeout = 7\ndrain_grace = 0\ndrain_timeout = 0\nthreads = 32\n"
                                      "compress_min_bytes = 0\nkeep_answer_bytes = 0\nmax_connections = 3\n"
                                      "unsent_answer_bytes = 4096\ntrusted_proxies = 127.0.0.1, ::1 10.0.0.2\n"
                                      "[publisher]\npublic_base_url = https://soap.example/\n"
                                      "[admin]\nlisten = 127.0.0.1:9100\n"));
  const HttpSettings& h = all.http;
  // Zero is a valid value here and for keep_answer_bytes, drain_grace and drain_timeout, whereas
  // threads, read_timeout, max_connections and unsent_answer_bytes refuse it.
  EXPECT_EQ(h.compress_min_bytes, 0);
  EXPECT_EQ(h.keep_answer_bytes, 0);
  EXPECT_EQ(h.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.2"}));
  // The trailing slash of the configured URL is dropped.
  EXPECT_EQ(all.publisher.public_base_url, "https://soap.example");
  EXPECT_EQ(all.admin.listen, "127.0.0.1:9100");
  EXPECT_EQ(h.body_limit, 1024);
  EXPECT_EQ(h.read_timeout, 5);
  EXPECT_EQ(h.idle_timeout, 7);
  EXPECT_EQ(h.drain_grace, 0);
  EXPECT_EQ(h.drain_timeout, 0);
  EXPECT_EQ(h.threads, 32);
  EXPECT_EQ(h.max_connections, 3);
  EXPECT_EQ(h.unsent_answer_bytes, 4096);

  // Besides numbers out of range, the list has an unknown key, a proxy given by host name where an
  // address is needed, a base URL without a scheme, and a listen value without a host.
  for (const char* bad : {"[http]\nthreads = 33\n", "[http]\nthreads = 0\n",
                          "[http]\nbody_limit = -1\n", "[http]\nbody_limit = lots\n",
                          "[http]\nread_timeout = 0\n", "[http]\nkeepalive = 1\n", "[http]\ndrain_grace = -1\n",
                          "[http]\ncompress_min_bytes = -1\n", "[http]\nkeep_answer_bytes = half\n",
                          "[http]\nmax_connections = 0\n", "[http]\nunsent_answer_bytes = 0\n",
                          "[http]\ntrusted_proxies = nginx.local\n",
                          "[publisher]\npublic_base_url = soap.example\n", "[admin]\nlisten = 9100\n"}) {
    EXPECT_NE(ErrorOf(bad).find(":2: "), std::string::npos) << bad << ErrorOf(bad);
  }
  for (const char* word : {"[http]", "body_limit", "read_timeout", "idle_timeout", "drain_grace", "drain_timeout",
                           "threads", "max_connections", "unsent_answer_bytes", "compress_min_bytes", "keep_answer_bytes", "trusted_proxies", "public_base_url",
                           "[admin]", "listen"}) {
    EXPECT_NE(ConfigHelpText().find(word), std::string::npos) << word;
  }
}

TEST_F(ConfigTest, AuthIsOffUntilAUsersFileIsNamed) {
  const AuthSettings d = LoadConfig("").auth;
  // enabled() follows from users_file: it is false with no configuration and true below, where the
  // file names one.
  EXPECT_FALSE(d.enabled());
  EXPECT_TRUE(d.public_descriptions);
  EXPECT_TRUE(d.require_tls);
  EXPECT_EQ(d.realm, "KivData");
  EXPECT_EQ(d.created_window, 300);

  // "off" and "no" are both accepted as false. No file called "users" is created, so loading only
  // works out its path and does not fail when it is absent.
  const Config all = LoadConfig(Write("auth.ini",
                                      "[auth]\nusers_file = users\npublic_descriptions = off\n"
                                      "require_tls = no\nrealm = \"Mail lists\"\ncreated_window = 60\n"
                                      "cache_seconds = 0\ncache_entries = 5\nmax_failures = 3\n"
                                      "failure_window = 30\n"));
  const AuthSettings& a = all.auth;
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(a.users_file, dir_ + "/users");  // beside the config file
  EXPECT_FALSE(a.public_descriptions);
  EXPECT_FALSE(a.require_tls);
  EXPECT_EQ(a.realm, "Mail lists");
  EXPECT_EQ(a.created_window, 60);
  // Zero is allowed here, while created_window and max_failures refuse it in the list below.
  EXPECT_EQ(a.cache_seconds, 0);
  EXPECT_EQ(a.cache_entries, 5);
  EXPECT_EQ(a.max_failures, 3);
  EXPECT_EQ(a.failure_window, 30);
  EXPECT_TRUE(all.warnings.empty());

  // Settings that only matter with a users file say that they do nothing without one.
  EXPECT_EQ(LoadConfig(Write("half.ini", "[auth]\npublic_descriptions = off\n")).warnings.size(), 1u);

  // An empty users_file is an error rather than a way to leave authentication off. Once the C++
  // escapes are resolved, the two realm values are a"b and a\b: neither a double quote nor a
  // backslash may appear in a realm.
  for (const char* bad : {"[auth]\nusers_file =\n", "[auth]\nrequire_tls = maybe\n",
                          "[auth]\nrealm = a\"b\n", "[auth]\nrealm = a\\b\n",
                          "[auth]\ncreated_window = 0\n", "[auth]\nmax_failures = 0\n",
                          "[auth]\npassword = x\n"}) {
    EXPECT_NE(ErrorOf(bad).find(":2: "), std::string::npos) << bad << ErrorOf(bad);
  }
  // Apart from the keys, the help has to mention the htpasswd command and the SIGHUP signal.
  for (const char* word : {"[auth]", "users_file", "public_descriptions", "require_tls", "realm",
                           "created_window", "cache_seconds", "cache_entries", "max_failures",
                           "failure_window", "htpasswd -B", "SIGHUP"}) {
    EXPECT_NE(ConfigHelpText().find(word), std::string::npos) << word;
  }
}

TEST_F(ConfigTest, LogSectionHasDefaultsChoicesAndHelp) {
  const LogSettings d = LoadConfig("").log;
  EXPECT_TRUE(d.access);
  EXPECT_FALSE(d.json);
  EXPECT_EQ(d.slow_call_ms, 0);
  EXPECT_EQ(d.envelopes, LogSettings::Envelopes::kOff);
  // 64 * 1024 is 65536 bytes; the lower limit lies above 10, which is refused below.
  EXPECT_EQ(d.envelope_bytes, 64 * 1024);
  EXPECT_EQ(d.redact, (std::vector<std::string>{"Name", "Password"}));
  EXPECT_TRUE(d.redact_records);

  const LogSettings l = LoadConfig(Write("log.ini",
                                         "[log]\naccess = off\nformat = json\nslow_call_ms = 250\n"
                                         "envelopes = faults\nenvelope_bytes = 1024\n"
                                         "redact = Name, Password Token\nredact_records = off\n"))
                            .log;
  EXPECT_FALSE(l.access);
  EXPECT_TRUE(l.json);
  EXPECT_EQ(l.slow_call_ms, 250);
  EXPECT_EQ(l.envelopes, LogSettings::Envelopes::kFaults);
  EXPECT_EQ(l.envelope_bytes, 1024);
  // A written list replaces the default instead of adding to it, and blanks separate names just as
  // commas do. An empty value, loaded next, therefore clears the list.
  EXPECT_EQ(l.redact, (std::vector<std::string>{"Name", "Password", "Token"}));
  EXPECT_FALSE(l.redact_records);
  EXPECT_TRUE(LoadConfig(Write("empty.ini", "[log]\nredact =\n")).log.redact.empty());

  // "ns:Name" is refused, so names to redact are written without a prefix. The on/off settings
  // reject both "maybe" and 2.
  for (const char* bad : {"[log]\naccess = maybe\n", "[log]\nformat = xml\n", "[log]\nslow_call_ms = -1\n",
                          "[log]\nenvelopes = some\n", "[log]\nenvelope_bytes = 10\n",
                          "[log]\nredact = ns:Name\n", "[log]\nredact_records = 2\n"}) {
    EXPECT_NE(ErrorOf(bad).find(":2: "), std::string::npos) << bad << ErrorOf(bad);
  }
  for (const char* word : {"[log]", "access", "format", "slow_call_ms", "envelopes", "envelope_bytes",
                           "redact", "redact_records"}) {
    EXPECT_NE(ConfigHelpText().find(word), std::string::npos) << word;
  }
}

TEST(Regional, TwoDigitYearsAreWidened) {
  EXPECT_EQ(WidenYear("%d/%m/%y"), "%d/%m/%Y");
  // %D is shorthand for %m/%d/%y, so it has to be spelled out before its year can be widened.
  EXPECT_EQ(WidenYear("%D %H"), "%m/%d/%Y %H");
  // A flag between the percent sign and the letter is kept, and %g, the two-digit ISO week year,
  // becomes %G. "%%y" is a literal percent sign followed by the letter y and must stay, so
  // replacing "%y" as plain text would be wrong.
  EXPECT_EQ(WidenYear("%-y|%g|%%y"), "%-Y|%G|%%y");
  // A format that already has a four-digit year comes back unchanged, so widening twice does no
  // harm.
  EXPECT_EQ(WidenYear("%Y-%m-%d"), "%Y-%m-%d");
  // %x stands for the locale's own date format, so the test checks only that no two-digit year is
  // left.
  EXPECT_EQ(WidenYear("%x").find("%y"), std::string::npos);
  // The result depends on the machine's locale; only properties that hold in any locale are
  // checked, not exact formats.
  const RegionalSettings r = LocaleRegionalSettings();
  EXPECT_EQ(r.short_date_format.find("%y"), std::string::npos);
  EXPECT_FALSE(r.long_time_format.empty());
}

}  // namespace
}  // namespace kiv
