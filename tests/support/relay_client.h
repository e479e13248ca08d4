// A test relay: sends one request over the block protocol and answers the service's
// calls from a description of an HTTP request, recording what the service writes.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hosting/block_protocol.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace kiv::testing {

struct FakeHttpRequest {
  std::string method = "GET";
  std::string protocol = "HTTP/1.1";
  std::string path = "/";  // as the relay reports it (with the prefix when prefixed)
  std::string query;
  std::string host = "127.0.0.1:8081";
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // looked up ignoring case
  bool prefixed = false;
  std::string script_name;
  int server_port = 8081;
  std::size_t first_content_max = 64 * 1024;  // variable 25 carries at most this much
};

struct RelayAnswer {
  std::uint32_t result_signature = 0;
  std::string result_message;  // of a 0xD401 result
  int status = 0;
  bool headers_written = false;
  std::string status_line;
  std::string header_block;
  std::string content;
  int variable_calls = 0;
  int content_writes = 0;
  int prefix_calls = 0;
};

inline std::string VariableValue(const FakeHttpRequest& r, int index) {
  switch (index) {
    case 0: return r.method;
    case 1: return r.protocol;
    case 2: return r.path + (r.query.empty() ? "" : "?" + r.query);
    case 3: return r.query;
    case 4: return r.path;
    case 10: return r.host;
    case 15: return r.content_type;
    case 16: return r.body.empty() && r.method != "POST" ? "" : std::to_string(r.body.size());
    case 23: return r.script_name;
    case 24: return std::to_string(r.server_port);
    case 25: return r.body.substr(0, std::min(r.body.size(), r.first_content_max));
    default: return "";
  }
}

// Runs one request on an open connection. Stops at the result block.
inline RelayAnswer RunRequest(ByteStream& stream, const FakeHttpRequest& request) {
  using namespace kiv::blocks;
  RelayAnswer answer;
  std::size_t body_pos = std::min(request.body.size(), request.first_content_max);
  WriteBlock(stream, Signature(kKindCall, kActionRunRequest), {});
  for (;;) {
    const Block block = ReadBlock(stream);
    const std::uint32_t action = ActionOf(block.signature());
    const std::vector<Value> call = block.Values();
    if (KindOf(block.signature()) == kKindReply) {
      answer.result_signature = block.signature();
      if (action == kActionError && !call.empty()) {
        answer.result_message = call[0].AsText().value_or("");
      }
      return answer;
    }
    std::vector<Value> reply;
    switch (action) {
      case kActionVariable: {
        ++answer.variable_calls;
        const int index = static_cast<int>(call.at(0).AsInteger().value_or(-1));
        // Texts go as 8-bit text in the system ANSI code page, content as its bytes.
        std::string value = VariableValue(request, index);
        reply.push_back(Value::Text8(index == 25 ? value : text::Utf8ToAnsi(value)));
        break;
      }
      case kActionHeader: {
        const std::string name = call.at(0).AsText().value_or("");
        std::string value;
        for (auto& [n, v] : request.headers) {
          if (text::EqualsIgnoreAsciiCase(n, name)) value = v;
        }
        reply.push_back(Value::Text8(text::Utf8ToAnsi(value)));
        break;
      }
      case kActionReadContent: {
        const auto want = static_cast<std::size_t>(call.at(0).AsInteger().value_or(0));
        const std::string part = request.body.substr(body_pos, want);
        body_pos += part.size();
        reply.push_back(Value::Int32(static_cast<std::int32_t>(part.size())));
        reply.push_back(Value::Text8(part));
        break;
      }
      case kActionWriteContent:
        answer.content += call.at(0).text;
        ++answer.content_writes;
        reply.push_back(Value::Int32(static_cast<std::int32_t>(call.at(0).text.size())));
        break;
      case kActionWriteHeaders:
        answer.headers_written = true;
        answer.status = static_cast<int>(call.at(0).AsInteger().value_or(0));
        answer.status_line = call.at(1).text;
        answer.header_block = call.at(2).text;
        reply.push_back(Value::Bool(true));
        break;
      case kActionIsPrefixed:
        ++answer.prefix_calls;
        reply.push_back(Value::Bool(request.prefixed));
        break;
      default:
        break;
    }
    WriteBlock(stream, Signature(kKindReply, action), reply);
  }
}

// Two connected stream ends, for running a connection in-process.
inline std::pair<Socket, Socket> StreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw ESocketError("socketpair");
  return {Socket(fds[0]), Socket(fds[1])};
}

}  // namespace kiv::testing
