// What an HTTP server in front of the service (the relay, or the standalone server) tells
// the service about a request, and how it reads the service's status line and header block
// back into an HTTP answer. Both front ends share this, so the service sees one gateway.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::hosting {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes a request path; nullopt for a broken escape or an encoded NUL.
std::optional<std::string> DecodeRequestPath(std::string_view path);

// One HTTP request as the service gets to see it.
struct GatewayRequest {
  std::string method;
  std::string protocol_version;  // "HTTP/1.1"
  std::string url;               // the path as sent, without the query
  std::string query;             // without the "?"
  std::string path_info;         // the decoded path
  std::string script_name;
  std::string remote_address;
  std::string caller_address;  // what a trusted proxy forwarded; "" when none
  int server_port = 0;
  bool secure = false;  // the caller came over HTTPS (a trusted proxy's word)
  HeaderList headers;
  std::string body;
  // How much of the body the content variable carries; the rest is read through
  // read-more calls.
  std::size_t first_content_limit = 64 * 1024;

  // The value of a header (several fields of one name joined by ", "), "" when absent.
  // Also takes the gateway spelling: HTTP_SOAPACTION is SOAPAction.
  std::string Header(std::string_view name) const;
  // The request variable with this index, "" for an index without meaning here.
  std::string Variable(int index) const;
};

// Takes what a trusted proxy in front says the caller reached: the first value of
// X-Forwarded-Proto ("https" makes the request secure, and the server port that of the
// scheme) and of X-Forwarded-Host (becomes the Host). Values that are no scheme or no
// host[:port] are ignored. The last X-Forwarded-For entry, when it is an IP address,
// becomes the caller's address for the log. Call only for a request from a trusted proxy.
void ApplyForwardedHeaders(GatewayRequest& request);

// The status and header fields of an answer, read from the service's write-headers call.
struct GatewayStatus {
  int status = 200;
  std::string reason;  // empty: the standard phrase of `status`
  HeaderList headers;
};

// Reads "500 message" and the header block up to its closing "Content:" line. The call's
// code wins when it is a status code, else the line's digits, else `fallback_code`. Fields
// the front end writes itself (length, framing, connection, "Status") and malformed lines
// are left out; control characters become blanks.
GatewayStatus ReadStatusAndHeaders(int code, std::string_view status_line,
                                   std::string_view header_block, int fallback_code);

}  // namespace kiv::hosting
