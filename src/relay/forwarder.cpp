#include "relay/forwarder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "hosting/block_protocol.h"
#include "platform/text.h"
#include "relay/net.h"

namespace kiv::relay {
namespace {

using blocks::Value;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Control characters would end a header line early; they become blanks.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// Headers the relay writes itself: the body is framed by the relay's own Content-Length,
// and the connection follows what the client asked for. "Status" only carries the status
// code, which the call already gives.
bool IsRelayOwnedHeader(std::string_view name) {
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                               "Status", "Content"}) {
    if (text::EqualsIgnoreAsciiCase(name, own)) return true;
  }
  return false;
}

}  // namespace

std::string ForwardRequest::Header(std::string_view name) const {
  std::string wanted(name);
  // A gateway-style name: HTTP_SOAPACTION is SOAPAction, HTTP_USER_AGENT is User-Agent.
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

std::string ForwardRequest::Variable(int index) const {
  // The conventional numbering of a gateway server's request fields; those that are
  // plain headers are read from the request's headers.
  switch (index) {
    case 0: return method;
    case 1: return protocol_version;
    case 2: return url;
    case 3: return query;
    case 4: return path_info;
    case 6: return Header("Cache-Control");
    case 7: return Header("Date");
    case 8: return Header("Accept");
    case 9: return Header("From");
    case 10: return Header("Host");
    case 11: return Header("If-Modified-Since");
    case 12: return Header("Referer");
    case 13: return Header("User-Agent");
    case 14: return Header("Content-Encoding");
    case 15: return Header("Content-Type");
    case 16: return std::to_string(body.size());
    case 17: return Header("Content-Version");
    case 18: return Header("Derived-From");
    case 19: return Header("Expires");
    case 20: return Header("Title");
    case 21: return remote_address;
    case 22: return remote_address;  // no reverse lookup
    case 23: return script_name;
    case 24: return std::to_string(server_port);
    case 25: return body.substr(0, kFirstContentPart);
    case 26: return Header("Connection");
    case 27: return Header("Cookie");
    case 28: return Header("Authorization");
    default: return {};  // 5, the translated path, names no file here
  }
}

void ApplyStatusAndHeaders(ForwardResponse& response, int code, std::string_view status_line,
                           std::string_view header_block) {
  status_line = Trim(status_line);
  // "500 message": the digits give the code when the call's own code is unusable, the
  // rest is the reason phrase.
  const std::size_t digits = std::min(status_line.find_first_not_of("0123456789"), status_line.size());
  if (code < 100 || code > 999) {
    code = static_cast<int>(text::ParseInteger(status_line.substr(0, digits), 200));
  }
  response.status = code;
  response.reason = Printable(Trim(status_line.substr(digits)));

  response.headers.clear();
  while (!header_block.empty()) {
    const std::size_t end = header_block.find('\n');
    std::string_view line = header_block.substr(0, end);
    header_block = end == std::string_view::npos ? std::string_view() : header_block.substr(end + 1);
    line = Trim(line);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
    if (text::EqualsIgnoreAsciiCase(name, "Content")) break;  // the block's closing line
    if (IsRelayOwnedHeader(name)) continue;
    response.headers.emplace_back(std::string(name), Printable(Trim(line.substr(colon + 1))));
  }
}

ForwardResponse RunRequest(ByteStream& connection, const ForwardRequest& request) {
  // The application answers only what it is asked, so nothing read ahead outlives the request.
  BufferedReader service(connection);
  ForwardResponse response;
  std::size_t body_read = std::min(request.body.size(), kFirstContentPart);
  bool answered = false;  // whether the application has sent anything yet

  const auto reply = [&](std::uint32_t action, const std::vector<Value>& values) {
    blocks::WriteBlock(service, blocks::Signature(blocks::kKindReply, action), values);
  };
  const auto int_arg = [](const std::vector<Value>& v, std::size_t i) -> std::int64_t {
    return i < v.size() ? v[i].AsInteger().value_or(0) : 0;
  };
  const auto text_arg = [](const std::vector<Value>& v, std::size_t i) -> std::string {
    return i < v.size() ? v[i].AsText().value_or("") : "";
  };

  try {
    blocks::WriteBlock(service, blocks::Signature(blocks::kKindCall, blocks::kActionRunRequest), {});
    for (;;) {
      blocks::Block block = blocks::ReadBlock(service);
      answered = true;
      const std::uint32_t action = blocks::ActionOf(block.signature);
      const auto& args = block.values;

      if (blocks::KindOf(block.signature) == blocks::kKindReply) {
        if (action == blocks::kActionRunRequest) return response;
        if (action == blocks::kActionError) {
          throw EServiceError("The application reported: " + text_arg(args, 0));
        }
        throw EServiceBroken("The application sent an unexpected reply block (action " +
                             std::to_string(action) + ")");
      }

      switch (action) {
        case blocks::kActionError:
          throw EServiceBroken("The application reported an error: " + text_arg(args, 0));
        case blocks::kActionHeader:
          reply(action, {Value::Text16(request.Header(text_arg(args, 0)))});
          break;
        case blocks::kActionReadContent: {
          const std::int64_t wanted = std::clamp<std::int64_t>(int_arg(args, 0), 0, INT32_MAX);
          const std::size_t n =
              std::min<std::size_t>(static_cast<std::size_t>(wanted), request.body.size() - body_read);
          std::string piece = request.body.substr(body_read, n);
          body_read += n;
          reply(action, {Value::Int32(static_cast<std::int32_t>(n)), Value::Text8(std::move(piece))});
          break;
        }
        case blocks::kActionWriteContent: {
          const std::string bytes = text_arg(args, 0);
          if (response.body.size() + bytes.size() > kMaxResponseBytes) {
            throw EServiceBroken("The application's answer is larger than " +
                                 std::to_string(kMaxResponseBytes >> 20) + " MiB");
          }
          response.body += bytes;
          reply(action, {Value::Int32(static_cast<std::int32_t>(bytes.size()))});
          break;
        }
        case blocks::kActionWriteHeaders:
          ApplyStatusAndHeaders(response, static_cast<int>(int_arg(args, 0)), text_arg(args, 1),
                                text_arg(args, 2));
          reply(action, {Value::Bool(true)});
          break;
        case blocks::kActionIsPrefixed:
          reply(action, {Value::Bool(true)});
          break;
        case blocks::kActionVariable: {
          const int index = static_cast<int>(int_arg(args, 0));
          std::string value = request.Variable(index);
          // The body travels as bytes; everything else is text.
          reply(action, {index == 25 ? Value::Text8(std::move(value)) : Value::Text16(std::move(value))});
          break;
        }
        default:
          // Calls the relay does not serve get an empty reply: the caller falls back.
          reply(action, {});
          break;
      }
    }
  } catch (const EBadGateway&) {
    throw;
  } catch (const ERelayStopped&) {
    throw;
  } catch (const ETimeout&) {
    throw EServiceBroken("The application did not answer in time");
  } catch (const blocks::EBlockProtocolError& e) {
    throw EServiceBroken("The application broke the block protocol: " + e.message());
  } catch (const blocks::EConnectionClosed&) {
    if (!answered) throw EServiceGone("The application closed the connection");
    throw EServiceBroken("The application closed the connection in the middle of the request");
  } catch (const ESocketError& e) {
    if (!answered) throw EServiceGone("The connection to the application failed: " + e.message());
    throw EServiceBroken("The connection to the application broke in the middle of the request: " +
                         e.message());
  }
}

}  // namespace kiv::relay
