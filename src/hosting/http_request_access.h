// The request access of a request that came over plain HTTP to the standalone server:
// the whole request has been read before the handler runs, and what the handler writes
// is collected here until the server sends it as one HTTP answer (a content source is
// kept and read while the answer is written).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosting/content_body.h"
#include "hosting/http_gateway.h"
#include "hosting/request_access.h"

namespace kiv::hosting {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<ContentBody>;

class HttpRequestAccess : public RequestAccess {
 public:
  // `request` must have a target beginning with "/" that DecodeRequestPath accepts. A
  // request from a trusted proxy has its X-Forwarded-Proto and -Host applied.
  HttpRequestAccess(HttpRequest request, int local_port, std::string remote_address,
                    bool from_trusted_proxy = false);

  std::string Variable(int index) override;
  std::string Header(std::string_view name) override;
  std::string ReadContent(int max_bytes) override;
  int WriteContent(std::string_view bytes) override;
  int WriteOwnedContent(std::string bytes) override;
  int WriteContentSource(std::unique_ptr<ContentSource> source) override;
  bool WriteHeaders(int status, std::string_view status_line,
                    std::string_view header_block) override;
  // Paths arrive as the client sent them, without an application segment in front.
  bool IsPathPrefixed() override { return false; }
  bool IsSecure() override { return gateway_.secure; }
  std::string CallerAddress() override {
    return gateway_.caller_address.empty() ? gateway_.remote_address : gateway_.caller_address;
  }

  const HttpRequest& request() const { return request_; }
  // Whether the handler wrote a status and headers.
  bool answered() const { return status_.has_value(); }
  // The answer as written, framed by the real length of the content. A HEAD answer keeps
  // its content too: the server sends the length (and coding) a GET would get, without it.
  HttpResponse TakeResponse();

 private:
  HttpRequest request_;  // its body moved into gateway_
  GatewayRequest gateway_;

  std::optional<GatewayStatus> status_;  // set by WriteHeaders
  // Content written after a source: the source is read into the text first.
  void ReadSourceIntoContent();

  std::string content_;
  std::unique_ptr<ContentSource> source_;  // only ever set while content_ is empty
};

}  // namespace kiv::hosting
