/*
 * Presents a fully read HTTP request to a handler and gathers what the handler writes into one
 * response. The constructor copies the request line and headers into the gateway form that later
 * lookups read. Written content is held either as text or as one unread source, and taking the
 * response moves it out, so that comes last and once.
 */
#include "hosting/http_request_access.h"

#include <iterator>

namespace kiv::hosting {
namespace http = boost::beast::http;

HttpRequestAccess::HttpRequestAccess(HttpRequest request, int local_port,
                                     std::string remote_address, bool from_trusted_proxy)
    : request_(std::move(request)) {
  // Views request_, not the moved-from parameter. For "/a%20b?x=1" the url is "/a%20b", the query
  // "x=1" and the path_info "/a b".
  const std::string_view target(request_.target().data(), request_.target().size());
  const std::size_t q = target.find('?');
  gateway_.method = std::string(request_.method_string());
  gateway_.protocol_version = request_.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  gateway_.url = std::string(target.substr(0, q));
  if (q != std::string_view::npos) gateway_.query = std::string(target.substr(q + 1));
  gateway_.path_info = DecodeRequestPath(gateway_.url).value_or(gateway_.url);
  // The application is the whole server: no script name.
  gateway_.remote_address = std::move(remote_address);
  gateway_.server_port = local_port;
  gateway_.headers.reserve(std::distance(request_.begin(), request_.end()));
  for (const auto& field : request_) {
    gateway_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Must follow the port and header copies: it overrides the port and replaces Host in the copied
  // list.
  if (from_trusted_proxy) ApplyForwardedHeaders(gateway_);
  gateway_.body = std::move(request_.body());
  gateway_.first_content_limit = gateway_.body.size();  // the whole body came with the request
}

std::string HttpRequestAccess::Variable(int index) { return gateway_.Variable(index); }

std::string HttpRequestAccess::Header(std::string_view name) { return gateway_.Header(name); }

std::string HttpRequestAccess::ReadContent(int) {
  return {};  // variable 25 already holds all of the body
}

void HttpRequestAccess::ReadSourceIntoContent() {
  // The exchange clears source_ first, yet the source lives until the whole statement, and so the
  // read, is done.
  if (source_) content_ += ReadAll(*std::exchange(source_, nullptr));
}

int HttpRequestAccess::WriteContent(std::string_view bytes) {
  // An earlier source's bytes must come before these, so it is read out first.
  ReadSourceIntoContent();
  content_.append(bytes);
  return static_cast<int>(bytes.size());
}

int HttpRequestAccess::WriteOwnedContent(std::string bytes) {
  const int n = static_cast<int>(bytes.size());
  ReadSourceIntoContent();
  if (content_.empty()) {
    content_ = std::move(bytes);
  } else {
    content_.append(bytes);
  }
  return n;
}

int HttpRequestAccess::WriteContentSource(std::unique_ptr<ContentSource> source) {
  const int n = static_cast<int>(source->size());
  // A lone source stays unread, sparing a full copy in memory. Any earlier content forces both
  // into text, in the order written.
  if (content_.empty() && !source_) {
    source_ = std::move(source);  // read while the answer is written
  } else {
    ReadSourceIntoContent();
    content_ += ReadAll(*source);
  }
  return n;
}

bool HttpRequestAccess::WriteHeaders(int status, std::string_view status_line,
                                     std::string_view header_block) {
  // With no valid code in `status` or the line, the answer becomes 500. A second call replaces the
  // first one's status and headers.
  status_ = ReadStatusAndHeaders(status, status_line, header_block, 500);
  return true;
}

HttpResponse HttpRequestAccess::TakeResponse() {
  HttpResponse response;
  response.version(request_.version());
  // Content written without WriteHeaders is not sent; this fixed text takes its place.
  if (!answered()) {
    // The handler reported a failure on the server and wrote no answer of its own.
    response.result(http::status::internal_server_error);
    response.set(http::field::content_type, "text/plain");
    response.body().text = "The request ended without an answer.\n";
  } else {
    response.result(static_cast<unsigned>(status_->status));
    if (!status_->reason.empty()) response.reason(status_->reason);
    // insert, unlike set, keeps repeated fields such as several Set-Cookie lines.
    for (auto& [name, value] : status_->headers) response.insert(name, value);
    response.body().text = std::move(content_);
    response.body().source = std::move(source_);
  }
  response.content_length(ContentBody::size(response.body()));
  return response;
}

}  // namespace kiv::hosting
