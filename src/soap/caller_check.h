// The check of SOAP callers when [auth] names a users file: who the caller is (HTTP Basic
// or a WS-Security UsernameToken), whether the transport was fit to carry a password,
// whether the user may call the interface, and how often an address failed lately.
//
// Hashing a password (bcrypt, yescrypt) takes milliseconds by design, so a user and
// password once verified are trusted for cache_seconds without hashing again. The cache
// keys are HMAC-SHA-256 values under a key drawn at start: no clear password is held, and
// a changed hash in the users file drops the entry.
//
// Failed logins are counted per caller address over failure_window seconds; beyond
// max_failures the address gets 429 with Retry-After until its window has passed, also
// with right credentials (else the limit would not stop guessing). A refusal costs no
// thread: nothing sleeps.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "soap/credentials.h"
#include "soap/users_file.h"

namespace kiv::soap {

// What the call path knows of a call when it asks.
struct CallerRequest {
  std::string_view authorization;       // the Authorization header
  const UsernameToken* token = nullptr;  // from the envelope's Header, if read
  bool secure = false;                  // HTTPS, as a trusted proxy reports it
  std::string_view address;             // the caller's address; "" when unknown
  std::string_view interface_name;      // the interface called; "" for any (descriptions)
};

enum class Refusal { kNone, kMissing, kFailed, kTokenFailed, kNotGranted, kPlainHttp, kTooMany, kCount };

struct Verdict {
  Refusal refusal = Refusal::kNone;
  std::string user;  // who called, once verified (also when not granted)
  int status = 200;  // 401, 403 or 429 when refused
  // SOAP fault code of the refusal: "Client", or "wsse:FailedAuthentication" (prefix
  // bound to the WS-Security namespace) for a UsernameToken that failed.
  std::string fault_code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;  // WWW-Authenticate, Retry-After
  bool allowed() const { return refusal == Refusal::kNone; }
};

inline constexpr std::string_view kTokenFailedText =
    "The security token could not be authenticated or authorized";

// The clocks of the check; tests move their own.
struct CallerClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
};

class CallerCheck {
 public:
  using Clock = CallerClock;
  using Log = std::function<void(const std::string&)>;

  CallerCheck(const AuthSettings& settings, std::shared_ptr<UsersFile> users, Log log, Clock clock = {});
  ~CallerCheck();

  Verdict Check(const CallerRequest& request);
  const AuthSettings& settings() const { return settings_; }

  // kivdata_auth_* series in the Prometheus text format.
  std::string Exposition() const;

 private:
  struct Verified;  // a user and password verified against a hash, and until when
  bool PasswordOk(const UsersTable& users, const std::string& user, const std::string& password);
  bool TokenFresh(const UsernameToken& token);
  bool NonceUnused(const UsernameToken& token);
  std::chrono::seconds Blocked(std::string_view address);
  void CountFailure(std::string_view address);
  Verdict Refuse(Refusal why, std::string user = {});

  const AuthSettings settings_;
  const std::shared_ptr<UsersFile> users_;
  const Log log_;
  const Clock clock_;
  std::array<unsigned char, 32> cache_key_{};

  std::mutex mutex_;  // guards the three tables below
  std::unordered_map<std::string, std::unique_ptr<Verified>> verified_;
  std::map<std::string, std::chrono::system_clock::time_point> nonces_;  // nonce -> forgotten at
  struct Failures {
    std::chrono::steady_clock::time_point since;
    int count = 0;
  };
  std::unordered_map<std::string, Failures> failures_;

  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refusals_{};
};

// A user name fit for a log line: control characters escaped, at most 64 characters.
std::string UserForLog(std::string_view user);

}  // namespace kiv::soap
