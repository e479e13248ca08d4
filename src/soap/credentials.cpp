/*
 * Reads the credentials from an Authorization header or from the Security header of a SOAP
 * envelope, without judging whether they are right. Both readers mark their result unreadable as
 * soon as credentials of their kind are found and raise it to usable only at the end, so each
 * early return in between means a refusal, not a call without credentials. ParseDateTime serves
 * the token's Created.
 */
#include "soap/credentials.h"

#include <ctime>

#include "platform/text.h"

namespace kiv::soap {
namespace {

constexpr std::string_view kPasswordText =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";

bool Readable(const std::string& value) { return value.size() <= kMaxCredentialBytes; }

// The element's single child element named `local` in `ns`: none, or unreadable when two.
struct Child {
  xml::Element element;
  bool twice = false;
};
// Passes over children with other names. With two matches the element is the last one, so look at
// twice before using it.
Child OnlyChild(const xml::Element& parent, std::string_view local, std::string_view ns) {
  Child c;
  for (xml::Element e = parent.FirstChildElement(); e; e = e.NextSiblingElement()) {
    if (e.LocalName() != local || e.NamespaceUri() != ns) continue;
    if (c.element) c.twice = true;
    c.element = e;
  }
  return c;
}

// Reads exactly n digits from position at and checks the length itself, so a short text gives
// false: from 2024-05, position 5 and length 2 give 5. On false the value may be half read.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

BasicCredentials ParseBasicAuthorization(std::string_view header) {
  BasicCredentials out;
  header = text::Trim(header, text::kBlanks);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos ||
      !text::EqualsIgnoreAsciiCase(header.substr(0, space), "Basic")) {
    return out;  // no header, or another scheme
  }
  const std::string_view token = text::Trim(header.substr(space), text::kBlanks);
  out.brought = Brought::kUnreadable;
  // Bounds the work before decoding: 4096 base64 characters give at most 3072 bytes.
  if (token.size() > 4 * kMaxCredentialBytes) return out;
  const std::optional<std::string> decoded = text::Base64Decode(token);
  if (!decoded) return out;
  // The first colon divides, so ann:a:b is user ann with password a:b.
  const std::size_t colon = decoded->find(':');  // a user id never holds one (RFC 7617)
  if (colon == std::string::npos) return out;
  out.user = decoded->substr(0, colon);
  out.password = decoded->substr(colon + 1);
  out.brought = Brought::kCredentials;
  return out;
}

bool IsSecurityHeader(const xml::Element& entry) {
  return entry.LocalName() == "Security" && entry.NamespaceUri() == kWsseNs;
}

UsernameToken ReadUsernameToken(const xml::Element& header) {
  UsernameToken out;
  if (!header) return out;
  xml::Element security;
  for (xml::Element e = header.FirstChildElement(); e; e = e.NextSiblingElement()) {
    if (!IsSecurityHeader(e)) continue;
    // Two Security headers (one per actor is allowed) leave it open which one counts.
    if (security) {
      out.brought = Brought::kUnreadable;
      return out;
    }
    security = e;
  }
  if (!security) return out;
  const Child token = OnlyChild(security, "UsernameToken", kWsseNs);
  if (!token.element) return out;  // a Security header of another kind: no credentials
  out.brought = Brought::kUnreadable;
  if (token.twice) return out;

  const Child user = OnlyChild(token.element, "Username", kWsseNs);
  const Child password = OnlyChild(token.element, "Password", kWsseNs);
  const Child nonce = OnlyChild(token.element, "Nonce", kWsseNs);
  const Child created = OnlyChild(token.element, "Created", kWsuNs);
  // Nonce and Created may be absent, but a doubled one would leave open which value counts.
  if (!user.element || !password.element || user.twice || password.twice || nonce.twice ||
      created.twice) {
    return out;
  }
  // A Password without a Type is taken as clear text.
  const auto [typed, type] = password.element.Attribute("Type", "");
  if (typed && type != kPasswordText) return out;  // PasswordDigest, or a type unknown
  // Filled in before the last checks, so an unreadable token may carry values; only brought tells
  // whether they may be used.
  out.user = user.element.Text();
  out.password = password.element.Text();
  if (nonce.element) out.nonce = nonce.element.Text();
  if (created.element) {
    out.created = ParseDateTime(created.element.Text());
    if (!out.created) return out;
  }
  // A Nonce element without text is refused, because an empty nonce means none to CallerCheck and
  // would pass there without a replay test. An empty password is left to the password check.
  if (out.user.empty() || !Readable(out.user) || !Readable(out.password) || !Readable(out.nonce) ||
      (nonce.element && out.nonce.empty())) {
    return out;
  }
  out.brought = Brought::kCredentials;
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseDateTime(std::string_view s) {
  s = text::Trim(s, text::kXmlSpace);
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The fixed part is 19 characters, as in 2024-05-01T12:00:00. The size is tested before the
  // first separator is read, which keeps the indexing in range.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    // The first digit counts 100,000,000 ns and each further one a tenth of that: .25 gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0 and the rest adds nothing.
    long long scale = 100'000'000;
    const std::size_t first = ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) nanos += (s[i] - '0') * scale;
    if (i == first) return std::nullopt;
  }
  int offset_minutes = 0;
  const std::string_view zone = s.substr(i);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int h = 0, m = 0;
    if (!Digits(zone, 1, 2, h) || !Digits(zone, 4, 2, m) || h > 14 || m > 59) return std::nullopt;
    // The offset is subtracted at the end: 12:00 at +02:00 gives 120 minutes and so 10:00 UTC.
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (h * 60 + m);
  } else {
    return std::nullopt;  // no time zone: the instant is unknown
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Reads the fields as UTC; mktime would apply the server's own time zone.
  const std::time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) - std::chrono::minutes(offset_minutes) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace kiv::soap
