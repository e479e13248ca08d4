// The service's side of one relay connection: the loop that reads request blocks and
// runs them, and the request access that turns each request's questions into calls.
#pragma once

#include <string>

#include "hosting/block_protocol.h"
#include "hosting/request_access.h"
#include "hosting/request_handler.h"
#include "platform/byte_stream.h"

namespace kiv::hosting {

// The request access of one request, bound to the connection it arrived on. Every
// operation is one call block and one reply block; a reply that cannot be read as the
// expected value gives the operation's fallback.
//
// A request body beyond `body_limit` bytes is refused (EWebServerException) as soon as
// its announced length or the content received shows it, before more of it is read.
class BlockRequestAccess : public RequestAccess {
 public:
  static constexpr long long kNoBodyLimit = -1;

  explicit BlockRequestAccess(ByteStream& stream, long long body_limit = kNoBodyLimit)
      : stream_(stream), body_limit_(body_limit) {}

  std::string Variable(int index) override;
  std::string Header(std::string_view name) override;
  std::string ReadContent(int max_bytes) override;
  int WriteContent(std::string_view bytes) override;
  int WriteOwnedContent(std::string bytes) override;
  // One write-content call, as for the source's text, with the text made while it is sent.
  int WriteContentSource(std::unique_ptr<ContentSource> source) override;
  bool WriteHeaders(int status, std::string_view status_line,
                    std::string_view header_block) override;
  bool IsPathPrefixed() override;

 private:
  blocks::Block Call(blocks::Action action, const std::vector<blocks::Value>& values);
  // Counts `bytes` more of the body; throws when they pass the limit.
  void CountBody(long long bytes);

  ByteStream& stream_;
  long long body_limit_;
  long long body_received_ = 0;
};

// Serves the connection until the relay closes it (returns quietly) or a block breaks
// the protocol (throws; the caller logs and closes the connection). Request bodies are
// limited to `body_limit` bytes (kNoBodyLimit: none).
void ServeConnection(ByteStream& stream, RequestHandler& handler,
                     long long body_limit = BlockRequestAccess::kNoBodyLimit);

}  // namespace kiv::hosting
