// The credentials a SOAP caller may bring: HTTP Basic (RFC 7617) in the Authorization
// header, and a WS-Security UsernameToken (OASIS UsernameToken Profile 1.0/1.1) in the
// envelope's Header. Reading only: whether they are right is CallerCheck's business.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "xml/xml.h"

namespace kiv::soap {

inline constexpr std::string_view kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// The longest user name, password and nonce taken; longer ones are refused unread.
inline constexpr std::size_t kMaxCredentialBytes = 1024;

// What a caller brought in one place: nothing, something that cannot be read, or a name
// and a password.
enum class Brought { kNothing, kUnreadable, kCredentials };

struct BasicCredentials {
  Brought brought = Brought::kNothing;
  std::string user, password;
};

// The Authorization header's Basic credentials. Another scheme counts as nothing.
BasicCredentials ParseBasicAuthorization(std::string_view header);

struct UsernameToken {
  Brought brought = Brought::kNothing;
  std::string user, password;
  std::string nonce;  // as sent (base64); empty without one
  std::optional<std::chrono::system_clock::time_point> created;
};

// Whether a Header entry is a WS-Security header (wsse:Security).
bool IsSecurityHeader(const xml::Element& entry);

// The UsernameToken of the envelope's Header element (`header` may be empty). Unreadable:
// more than one Security header or token, no Username or Password, a PasswordDigest (it
// can only be checked against a clear password, which is never stored), a Created that is
// no dateTime, a value longer than kMaxCredentialBytes.
UsernameToken ReadUsernameToken(const xml::Element& header);

// An xsd:dateTime with a time zone ("Z" or +hh:mm), fractions of seconds allowed; nothing
// for any other text, also one without a time zone (its instant is unknown).
std::optional<std::chrono::system_clock::time_point> ParseDateTime(std::string_view text);

}  // namespace kiv::soap
