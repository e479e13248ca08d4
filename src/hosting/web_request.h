// The request and response objects that the web module and its components work on.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosting/content_source.h"
#include "hosting/request_access.h"

namespace kiv::hosting {

enum class MethodType { Any, Get, Put, Post, Head };

// "GET", "PUT", "POST", "HEAD" compared with case; any other text is Any.
MethodType MethodTypeOf(std::string_view method);

// Removes the first segment of a prefixed path: "/p.KivData/wsdl/X" -> "/wsdl/X",
// "/p.KivData" -> "/".
std::string StripPathPrefix(std::string_view path);

// One request. Its fields are fetched from the transport each time they are read; only
// the method type is fixed when the object is made.
class WebRequest {
 public:
  explicit WebRequest(RequestAccess& access);

  std::string Variable(int index) const { return access_.Variable(index); }
  // A variable read as a decimal number; -1 when empty or no number.
  long long IntegerVariable(int index) const;
  std::string Header(std::string_view name) const { return access_.Header(name); }
  std::string ReadMoreContent(int max_bytes) { return access_.ReadContent(max_bytes); }

  MethodType method_type() const { return method_type_; }
  std::string Method() const { return Variable(kVarMethod); }
  std::string ProtocolVersion() const { return Variable(kVarProtocolVersion); }
  std::string Query() const { return Variable(kVarQuery); }
  std::string Host() const { return Variable(kVarHost); }
  std::string ContentType() const { return Variable(kVarContentType); }
  long long ContentLength() const { return IntegerVariable(kVarContentLength); }
  std::string ScriptName() const { return Variable(kVarScriptName); }
  long long ServerPort() const { return IntegerVariable(kVarServerPort); }
  bool IsSecure() const { return access_.IsSecure(); }
  // Tells the transport's observers what SOAP call the request made (RequestAccess::NoteCall).
  void NoteCall(const SoapCallNote& call) { access_.NoteCall(call); }
  // The part of the body that came with the request.
  std::string Content() const { return Variable(kVarContent); }
  // The whole body: the first part, then read-more calls until content length is reached.
  std::string ReadWholeContent();

  // The path as the transport reports it, before any prefix segment is removed.
  std::string RawPathInfo() const { return Variable(kVarPathInfo); }
  // The path used for routing: without the prefix segment when the path is prefixed.
  std::string PathInfo() const;

  // The query string split at "&" into name=value pairs, URL-decoded.
  std::vector<std::pair<std::string, std::string>> QueryFields() const;
  // The value of the first query field of that name (exact), or empty.
  std::string QueryField(std::string_view name) const;

 private:
  RequestAccess& access_;
  MethodType method_type_;
};

// One response, sent at most once.
class WebResponse {
 public:
  WebResponse(WebRequest& request, RequestAccess& access)
      : request_(request), access_(access) {}

  int status_code() const { return status_code_; }
  const std::string& reason() const { return reason_; }
  // Sets the status code and its reason phrase together.
  void SetStatusCode(int code);

  const std::string& content_type() const { return content_type_; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }

  const std::string& content() const { return content_; }
  void SetContent(std::string bytes);
  // A content stream replaces any content text; it is sent from its current position.
  void SetContentStream(std::unique_ptr<std::istream> stream, long long size);
  // Content text made on demand, for answers too large to hold twice; replaces any
  // content text or stream and goes to the transport like content text.
  void SetContentSource(std::unique_ptr<ContentSource> source);
  long long content_length() const { return content_length_; }

  // Custom header fields, written in the order they were added.
  void AddCustomHeader(std::string name, std::string value);

  bool sent() const { return sent_; }
  // Sends status line, header block and content, once; later calls do nothing.
  void SendResponse();

  // The status line and header block as SendResponse writes them.
  std::string StatusLine() const;
  std::string HeaderBlock() const;

 private:
  WebRequest& request_;
  RequestAccess& access_;
  int status_code_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::string content_;
  std::unique_ptr<std::istream> stream_;
  std::unique_ptr<ContentSource> source_;
  long long content_length_ = 0;
  std::vector<std::pair<std::string, std::string>> custom_headers_;
  bool sent_ = false;
};

// The reason phrase of a status code ("OK", "Forbidden", "Internal Server Error", ...).
std::string ReasonPhrase(int code);

}  // namespace kiv::hosting
