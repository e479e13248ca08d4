#include "hosting/http_request_access.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace kiv::hosting {
namespace http = boost::beast::http;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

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

// Fields the server sets itself: the framing follows the content actually written and
// the connection what the client asked for; "Status" repeats the status code.
bool IsServerOwnedField(std::string_view name) {
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                               "Status"}) {
    if (text::EqualsIgnoreAsciiCase(name, own)) return true;
  }
  return false;
}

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

HttpRequestAccess::HttpRequestAccess(HttpRequest request, int local_port,
                                     std::string remote_address)
    : request_(std::move(request)),
      local_port_(local_port),
      remote_address_(std::move(remote_address)) {
  const std::string_view target(request_.target().data(), request_.target().size());
  const std::size_t q = target.find('?');
  url_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) query_ = std::string(target.substr(q + 1));
  path_ = DecodeRequestPath(url_).value_or(url_);
}

std::string HttpRequestAccess::Variable(int index) {
  // The numbering of a gateway-style server's request fields; those that are plain
  // headers come from the request's headers.
  switch (index) {
    case kVarMethod: return std::string(request_.method_string());
    case kVarProtocolVersion: return request_.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    case kVarUrl: return url_;
    case kVarQuery: return query_;
    case kVarPathInfo: return path_;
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
    case kVarContentLength: return std::to_string(request_.body().size());
    case 17: return Header("Content-Version");
    case 18: return Header("Derived-From");
    case 19: return Header("Expires");
    case 20: return Header("Title");
    case 21: return remote_address_;
    case 22: return remote_address_;  // no reverse lookup
    case kVarScriptName: return {};    // the application is the whole server
    case kVarServerPort: return std::to_string(local_port_);
    case kVarContent: return request_.body();  // the whole body came with the request
    case 26: return Header("Connection");
    case 27: return Header("Cookie");
    case 28: return Header("Authorization");
    default: return {};  // 5, the translated path, names no file here
  }
}

std::string HttpRequestAccess::Header(std::string_view name) {
  std::string wanted(name);
  // The gateway spelling: HTTP_SOAPACTION is SOAPAction, HTTP_USER_AGENT is User-Agent.
  if (text::StartsWith(text::LowerAscii(wanted), "http_")) {
    wanted = wanted.substr(5);
    std::replace(wanted.begin(), wanted.end(), '_', '-');
  }
  std::string value;
  bool found = false;
  for (const auto& field : request_) {
    const std::string_view field_name(field.name_string().data(), field.name_string().size());
    if (!text::EqualsIgnoreAsciiCase(field_name, name) &&
        !text::EqualsIgnoreAsciiCase(field_name, wanted)) {
      continue;
    }
    if (found) value += ", ";
    value.append(field.value().data(), field.value().size());
    found = true;
  }
  return value;
}

std::string HttpRequestAccess::ReadContent(int) {
  return {};  // variable 25 already holds all of the body
}

int HttpRequestAccess::WriteContent(std::string_view bytes) {
  content_.append(bytes);
  return static_cast<int>(bytes.size());
}

bool HttpRequestAccess::WriteHeaders(int status, std::string_view status_line,
                                     std::string_view header_block) {
  // "500 message": the digits repeat the code, the rest is the reason phrase.
  status_line = Trim(status_line);
  const std::size_t digits =
      std::min(status_line.find_first_not_of("0123456789"), status_line.size());
  if (status < 100 || status > 999) {
    status = static_cast<int>(text::ParseInteger(status_line.substr(0, digits), 500));
    if (status < 100 || status > 999) status = 500;
  }
  status_ = status;
  reason_ = Printable(Trim(status_line.substr(digits)));

  headers_.clear();
  while (!header_block.empty()) {
    const std::size_t end = header_block.find('\n');
    std::string_view line = Trim(header_block.substr(0, end));
    header_block = end == std::string_view::npos ? std::string_view() : header_block.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
    if (text::EqualsIgnoreAsciiCase(name, "Content")) break;  // the block's closing line
    if (IsServerOwnedField(name)) continue;
    headers_.emplace_back(std::string(name), Printable(Trim(line.substr(colon + 1))));
  }
  return true;
}

HttpResponse HttpRequestAccess::TakeResponse() {
  HttpResponse response;
  response.version(request_.version());
  if (!answered()) {
    // The handler reported a failure on the server and wrote no answer of its own.
    response.result(http::status::internal_server_error);
    response.set(http::field::content_type, "text/plain");
    response.body() = "The request ended without an answer.\n";
  } else {
    response.result(static_cast<unsigned>(status_));
    if (!reason_.empty()) response.reason(reason_);
    for (auto& [name, value] : headers_) response.insert(name, value);
    response.body() = std::move(content_);
  }
  response.content_length(response.body().size());
  if (request_.method() == http::verb::head) response.body().clear();
  return response;
}

}  // namespace kiv::hosting
