/*
 * Decides whether a SOAP call may go on and words the refusal if not. Check first turns away calls
 * that can be refused without hashing (no credentials, plain HTTP, a blocked address), then
 * verifies what was brought against one snapshot of the users file, and last looks at the user's
 * grants. Verified passwords, used nonces and failure counts lie in three tables under one mutex,
 * which is released while a password is hashed. Refusals made here pass through Refuse, which also
 * feeds the counters that Exposition prints.
 */
#include "soap/caller_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "platform/errors.h"

namespace kiv::soap {
namespace {

using namespace std::chrono_literals;

// How far ahead of this clock a Created may lie (the caller's clock may run a little fast).
constexpr auto kClockSkew = 30s;
// Nonces remembered at most; beyond, tokens with a new nonce fail until old ones expire
// (only verified callers add nonces, so this is a safety net, not a limit met in use).
constexpr std::size_t kMaxNonces = 100'000;
// Addresses whose failures are remembered at most; beyond, expired ones are dropped.
constexpr std::size_t kMaxFailureAddresses = 10'000;

// Indexed by the value of Refusal, so the order must follow the enum and a new reason needs a text
// at the same place.
const char* const kReasons[] = {"none", "missing", "failed", "token_failed", "not_granted", "plain_http",
                                "too_many"};

}  // namespace

// The value of a cache entry; its key already covers the user name and the password.
struct CallerCheck::Verified {
  // Compared with the user's present hash on each hit, so an entry made before a password change
  // no longer counts.
  std::string hash;  // the users file's hash it was verified against
  // On the steady clock, so setting the system time neither stretches nor cuts the trust.
  std::chrono::steady_clock::time_point until;
};

// Quotes and backslashes are escaped too, so a name cannot end the quoted part of the log line or
// imitate an escape: it's becomes it\x27s.
std::string UserForLog(std::string_view user) {
  std::string out;
  std::size_t chars = 0;
  for (unsigned char c : user) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut never
    // splits one: the 64th character keeps all its bytes and the start of the 65th brings the
    // dots.
    if ((c & 0xc0) != 0x80 && ++chars > 64) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

CallerCheck::CallerCheck(const AuthSettings& settings, std::shared_ptr<UsersFile> users, Log log, Clock clock)
    : settings_(settings), users_(std::move(users)), log_(std::move(log)), clock_(std::move(clock)) {
  // A failed draw ends the construction, so no check runs with a key that was not drawn.
  if (RAND_bytes(cache_key_.data(), static_cast<int>(cache_key_.size())) != 1) {
    throw Error("Cannot draw a random key for the verified-credentials cache");
  }
}

// Defined here because destroying the cache's unique_ptr values needs the complete Verified, which
// the header only declares.
CallerCheck::~CallerCheck() = default;

// Counts the refusal and builds its answer. The user is passed only where the password held, so an
// unproven name does not reach the verdict.
Verdict CallerCheck::Refuse(Refusal why, std::string user) {
  // Relaxed order is enough: each counter stands alone and no other data is published through it.
  refusals_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  Verdict v;
  v.refusal = why;
  v.user = std::move(user);
  v.fault_code = "Client";
  const std::pair<std::string, std::string> challenge{"WWW-Authenticate",
                                                      "Basic realm=\"" + settings_.realm + "\""};
  switch (why) {
    case Refusal::kMissing:
      v.status = 401;
      v.message = "Authentication required: send a user name and password (HTTP Basic or a "
                  "WS-Security UsernameToken)";
      v.headers.push_back(challenge);
      break;
    case Refusal::kFailed:
      v.status = 401;
      v.message = "Authentication failed: the user name or password was not accepted";
      v.headers.push_back(challenge);
      break;
    case Refusal::kTokenFailed:
      v.status = 401;
      v.fault_code = "wsse:FailedAuthentication";
      v.message = std::string(kTokenFailedText);
      v.headers.push_back(challenge);
      break;
    case Refusal::kNotGranted:
      v.status = 403;
      v.message = "The user may not call this interface";
      break;
    case Refusal::kPlainHttp:
      v.status = 403;
      v.message = "Credentials sent over plain HTTP are refused, since anyone on the way could "
                  "read them: call the service over HTTPS";
      break;
    // The wait is not known here; Check adds Retry-After to this verdict.
    case Refusal::kTooMany:
      v.status = 429;
      v.message = "Too many failed logins from this address; try again later";
      break;
    default:
      break;
  }
  return v;
}

Verdict CallerCheck::Check(const CallerRequest& request) {
  const BasicCredentials basic = ParseBasicAuthorization(request.authorization);
  const UsernameToken none;
  const UsernameToken& token = request.token ? *request.token : none;
  const bool has_basic = basic.brought != Brought::kNothing;
  const bool has_token = token.brought != Brought::kNothing;
  if (!has_basic && !has_token) return Refuse(Refusal::kMissing);
  // Refused before the password is looked at and without counting a failure, so the answer tells
  // nothing about the credentials.
  if (settings_.require_tls && !request.secure) return Refuse(Refusal::kPlainHttp);
  // Asked before any hashing, so a blocked address costs little. These refusals are not counted as
  // failures, hence repeated attempts do not prolong the block.
  if (const auto wait = Blocked(request.address); wait.count() > 0) {
    Verdict v = Refuse(Refusal::kTooMany);
    v.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return v;
  }

  // One snapshot serves the password checks and the grant below, so a reload in between cannot mix
  // two states of the file.
  const std::shared_ptr<const UsersTable> users = users_->Current();
  // Every credential brought must hold, and name the same user: a token cannot lend its
  // rights to a Basic header or the other way round.
  bool basic_ok = !has_basic;
  if (has_basic) {
    // An unreadable header fails here like a wrong password, and so counts against the address.
    basic_ok = basic.brought == Brought::kCredentials && PasswordOk(*users, basic.user, basic.password);
  }
  bool token_ok = !has_token;
  if (has_token) {
    // The order matters: a stale token is dropped before the costly hash, and the nonce comes last
    // because asking about it also records it. Tried earlier, a wrong password could use up a
    // nonce.
    token_ok = token.brought == Brought::kCredentials && TokenFresh(token) &&
               PasswordOk(*users, token.user, token.password) && NonceUnused(token);
  }
  const std::string& user = has_token ? token.user : basic.user;
  // With both credentials the names must match exactly, upper and lower case included.
  const bool same_user = !(has_basic && has_token) || basic.user == token.user;
  if (!basic_ok || !token_ok || !same_user) {
    CountFailure(request.address);
    if (log_) {
      log_("Login failed for user '" + UserForLog(user) + "' from " +
           (request.address.empty() ? std::string("an unknown address") : std::string(request.address)) +
           (has_token ? " (UsernameToken)" : " (HTTP Basic)"));
    }
    return Refuse(has_token ? Refusal::kTokenFailed : Refusal::kFailed);  // a name, not a user
  }
  const UserEntry* entry = users->Find(user);
  // An empty interface name asks only for a known user. A missing grant is not a failed login and
  // leaves the failure count alone.
  if (!entry || (!request.interface_name.empty() && !entry->MayCall(request.interface_name))) {
    return Refuse(Refusal::kNotGranted, user);
  }
  Verdict v;
  v.user = user;
  return v;
}

// Looks for a live cache entry first and hashes only without one. Only successes are cached, so
// each wrong password costs a full hash.
bool CallerCheck::PasswordOk(const UsersTable& users, const std::string& user, const std::string& password) {
  const UserEntry* entry = users.Find(user);
  if (!entry) {
    // Hash anyway, so that the answer's time does not tell which names exist.
    PasswordMatches(password, users.AnyHash());
    return false;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // The zero byte keeps the parts apart: user ab with password c gives another message than user a
  // with password bc.
  const std::string message = user + '\0' + password;
  if (!HMAC(EVP_sha256(), cache_key_.data(), static_cast<int>(cache_key_.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size)) {
    // Without a MAC there is no cache key, so the password is hashed directly and the result is
    // not remembered.
    return PasswordMatches(password, entry->hash);
  }
  const std::string key(reinterpret_cast<const char*>(mac), mac_size);
  const auto now = clock_.steady();
  {
    std::lock_guard lock(mutex_);
    const auto it = verified_.find(key);
    // An expired entry or one with another hash falls through to the full check, whose success
    // overwrites it under the same key.
    if (it != verified_.end() && it->second->hash == entry->hash && it->second->until > now) return true;
  }
  // Hashed outside the lock: other callers go on meanwhile.
  if (!PasswordMatches(password, entry->hash)) return false;
  if (settings_.cache_seconds == 0 || settings_.cache_entries == 0) return true;
  std::lock_guard lock(mutex_);
  // Expired entries stay until the table is full; only then is the cost of a sweep paid.
  if (verified_.size() >= static_cast<std::size_t>(settings_.cache_entries)) {
    std::erase_if(verified_, [&](const auto& e) { return e.second->until <= now; });
  }
  if (verified_.size() >= static_cast<std::size_t>(settings_.cache_entries)) {
    // Full of live entries: the one that would expire first makes room.
    auto oldest = std::min_element(verified_.begin(), verified_.end(), [](const auto& a, const auto& b) {
      return a.second->until < b.second->until;
    });
    verified_.erase(oldest);
  }
  verified_[key] = std::make_unique<Verified>(Verified{entry->hash, now + std::chrono::seconds(settings_.cache_seconds)});
  return true;
}

// With a window of 300 s and the clock at 12:00:00, a Created from 11:55:00 to 12:00:30 passes,
// both ends included. A token without Created passes too.
bool CallerCheck::TokenFresh(const UsernameToken& token) {
  if (!token.created) return true;
  const auto now = clock_.wall();
  return *token.created <= now + kClockSkew &&
         *token.created >= now - std::chrono::seconds(settings_.created_window);
}

// Tests and records the nonce under one lock, so of two simultaneous calls with the same nonce
// only one gets true.
bool CallerCheck::NonceUnused(const UsernameToken& token) {
  if (token.nonce.empty()) return true;
  const auto now = clock_.wall();
  // A nonce is kept as long as its token could pass the Created check (from now, for a
  // token without Created), so a captured header fails for as long as it is fresh.
  const auto forget_at = (token.created ? *token.created : now) + std::chrono::seconds(settings_.created_window) + kClockSkew;
  std::lock_guard lock(mutex_);
  if (nonces_.size() >= kMaxNonces) std::erase_if(nonces_, [&](const auto& e) { return e.second <= now; });
  const auto it = nonces_.find(token.nonce);
  if (it != nonces_.end() && it->second > now) return false;
  // Still full after the sweep: refusing is the choice here, since accepting a nonce that cannot
  // be recorded would let it be used again.
  if (nonces_.size() >= kMaxNonces) return false;
  nonces_[token.nonce] = forget_at;
  return true;
}

// Gives the seconds left of a block, or zero. With max_failures 5 the fifth failure still gets its
// 401 and the next attempt is blocked.
std::chrono::seconds CallerCheck::Blocked(std::string_view address) {
  const auto now = clock_.steady();
  const auto window = std::chrono::seconds(settings_.failure_window);
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(std::string(address));
  if (it == failures_.end() || it->second.count < settings_.max_failures) return 0s;
  const auto left = it->second.since + window - now;
  if (left <= 0s) return 0s;
  // Rounded up, so that 49.5 s left gives 50: rounding down would invite a retry too early and
  // turn the last part of a second into no block at all.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void CallerCheck::CountFailure(std::string_view address) {
  const auto now = clock_.steady();
  const auto window = std::chrono::seconds(settings_.failure_window);
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kMaxFailureAddresses) {
    std::erase_if(failures_, [&](const auto& e) { return e.second.since + window <= now; });
  }
  Failures& f = failures_[std::string(address)];
  // The window starts at the first failure and does not slide. A new entry has count 0 and starts
  // one, as does a failure after the old window has passed.
  if (f.count == 0 || f.since + window <= now) f = Failures{now, 0};
  ++f.count;
}

std::string CallerCheck::Exposition() const {
  std::string out =
      "# HELP kivdata_auth_refusals_total SOAP calls refused by the caller check, by reason.\n"
      "# TYPE kivdata_auth_refusals_total counter\n";
  // Starts at 1 because index 0 stands for an allowed call.
  for (std::size_t i = 1; i < refusals_.size(); ++i) {
    out += std::string("kivdata_auth_refusals_total{reason=\"") + kReasons[i] + "\"} " +
           std::to_string(refusals_[i].load(std::memory_order_relaxed)) + "\n";
  }
  return out;
}

}  // namespace kiv::soap
