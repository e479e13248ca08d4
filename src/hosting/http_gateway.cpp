#include "hosting/http_gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "hosting/request_access.h"
#include "platform/text.h"

namespace kiv::hosting {
namespace {

// A control character would end a header line early on the wire; it becomes a blank.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Fields the front end writes itself: the framing follows the content actually written,
// the connection what the client asked for; "Status" repeats the status code.
bool IsFrontEndField(std::string_view name) {
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                               "Status"}) {
    if (text::EqualsIgnoreAsciiCase(name, own)) return true;
  }
  return false;
}

bool IsStatusCode(long long code) { return code >= 100 && code <= 999; }

}  // namespace

std::optional<std::string> DecodeRequestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return std::nullopt;
    }
    const char c = static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string GatewayRequest::Header(std::string_view name) const {
  std::string wanted(name);
  // The gateway spelling: HTTP_SOAPACTION is SOAPAction, HTTP_USER_AGENT is User-Agent.
  if (text::StartsWith(text::LowerAscii(wanted), "http_")) {
    wanted = wanted.substr(5);
    std::replace(wanted.begin(), wanted.end(), '_', '-');
  }
  std::string value;
  bool found = false;
  for (const auto& [field, v] : headers) {
    if (!text::EqualsIgnoreAsciiCase(field, name) && !text::EqualsIgnoreAsciiCase(field, wanted)) {
      continue;
    }
    if (found) value += ", ";
    value += v;
    found = true;
  }
  return value;
}

std::string GatewayRequest::Variable(int index) const {
  // The conventional numbering of a gateway server's request fields; those that are
  // plain headers are read from the request's headers.
  switch (index) {
    case kVarMethod: return method;
    case kVarProtocolVersion: return protocol_version;
    case kVarUrl: return url;
    case kVarQuery: return query;
    case kVarPathInfo: return path_info;
    case 6: return Header("Cache-Control");
    case 7: return Header("Date");
    case 8: return Header("Accept");
    case 9: return Header("From");
    case kVarHost: return Header("Host");
    case 11: return Header("If-Modified-Since");
    case 12: return Header("Referer");
    case 13: return Header("User-Agent");
    case 14: return Header("Content-Encoding");
    case kVarContentType: return Header("Content-Type");
    case kVarContentLength: return std::to_string(body.size());
    case 17: return Header("Content-Version");
    case 18: return Header("Derived-From");
    case 19: return Header("Expires");
    case 20: return Header("Title");
    case 21: return remote_address;
    case 22: return remote_address;  // no reverse lookup
    case kVarScriptName: return script_name;
    case kVarServerPort: return std::to_string(server_port);
    case kVarContent: return body.substr(0, first_content_limit);
    case 26: return Header("Connection");
    case 27: return Header("Cookie");
    case 28: return Header("Authorization");
    default: return {};  // 5, the translated path, names no file here
  }
}

namespace {

std::string_view FirstValue(std::string_view list) { return text::Trim(list.substr(0, list.find(','))); }

// A host name or address with an optional port, and nothing that could break out of a URL.
bool IsHostAndPort(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(".-_:[]").find(c) != std::string_view::npos;
  });
}

}  // namespace

void ApplyForwardedHeaders(GatewayRequest& request) {
  const std::string proto = text::LowerAscii(std::string(FirstValue(request.Header("X-Forwarded-Proto"))));
  const std::string host(FirstValue(request.Header("X-Forwarded-Host")));
  if (proto == "https" || proto == "http") {
    request.secure = proto == "https";
    request.server_port = request.secure ? 443 : 80;
  }
  // The proxy appends the address it was reached from: the last entry is its word, the
  // ones before it the caller's own, which nobody vouches for.
  const std::string forwarded_for = request.Header("X-Forwarded-For");
  const std::string last(text::Trim(std::string_view(forwarded_for).substr(forwarded_for.rfind(',') + 1)));
  in6_addr scratch;
  if (::inet_pton(AF_INET, last.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, last.c_str(), &scratch) == 1) {
    request.caller_address = last;
  }
  if (!IsHostAndPort(host)) return;
  std::erase_if(request.headers, [](const auto& field) { return text::EqualsIgnoreAsciiCase(field.first, "Host"); });
  request.headers.emplace_back("Host", host);
}

GatewayStatus ReadStatusAndHeaders(int code, std::string_view status_line,
                                   std::string_view header_block, int fallback_code) {
  GatewayStatus answer;
  status_line = text::Trim(status_line);
  const std::size_t digits =
      std::min(status_line.find_first_not_of("0123456789"), status_line.size());
  if (!IsStatusCode(code)) {
    const long long from_line = text::ParseInteger(status_line.substr(0, digits), -1);
    code = IsStatusCode(from_line) ? static_cast<int>(from_line) : fallback_code;
  }
  answer.status = code;
  answer.reason = Printable(text::Trim(status_line.substr(digits)));

  while (!header_block.empty()) {
    const std::size_t end = header_block.find('\n');
    const std::string_view line = text::Trim(header_block.substr(0, end));
    header_block = end == std::string_view::npos ? std::string_view() : header_block.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
    if (text::EqualsIgnoreAsciiCase(name, "Content")) break;  // the block's closing line
    if (IsFrontEndField(name)) continue;
    answer.headers.emplace_back(std::string(name), Printable(text::Trim(line.substr(colon + 1))));
  }
  return answer;
}

}  // namespace kiv::hosting
