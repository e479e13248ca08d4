// A request as a transport would deliver it, for driving the SOAP layer and the
// publisher through the real request and response objects.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hosting/request_access.h"
#include "hosting/web_request.h"
#include "platform/text.h"

namespace kiv::soap::testing {

// The XML declaration and envelope start of every envelope the endpoint writes.
inline constexpr std::string_view kResponseHead =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";

class FakeRequest : public hosting::RequestAccess {
 public:
  std::map<int, std::string> vars;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string written;                          // the content as the transport got it

  FakeRequest(std::string method, std::string path, std::string content = "") {
    vars[hosting::kVarMethod] = std::move(method);
    vars[hosting::kVarPathInfo] = std::move(path);
    vars[hosting::kVarContentLength] = std::to_string(content.size());
    vars[hosting::kVarContent] = std::move(content);
    vars[hosting::kVarHost] = "";
    vars[hosting::kVarServerPort] = "80";
  }
  FakeRequest& WithHeader(std::string name, std::string value) {
    headers[text::LowerAscii(name)] = std::move(value);
    return *this;
  }
  FakeRequest& WithVar(int index, std::string value) {
    vars[index] = std::move(value);
    return *this;
  }

  std::string Variable(int index) override {
    auto it = vars.find(index);
    return it == vars.end() ? "" : it->second;
  }
  std::string Header(std::string_view name) override {
    auto it = headers.find(text::LowerAscii(name));
    return it == headers.end() ? "" : it->second;
  }
  std::string ReadContent(int) override { return ""; }
  int WriteContent(std::string_view bytes) override {
    written += bytes;
    return static_cast<int>(bytes.size());
  }
  bool WriteHeaders(int, std::string_view, std::string_view) override { return true; }
  bool IsPathPrefixed() override { return false; }
};

// What a component left in the response; the content as it reaches the transport.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string content;
  bool handled = false;
};

template <class Call>
Answer Run(FakeRequest& access, Call&& call) {
  hosting::WebRequest request(access);
  hosting::WebResponse response(request, access);
  access.written.clear();
  Answer answer;
  answer.handled = call(request, response);
  answer.status = response.status_code();
  answer.content_type = response.content_type();
  response.SendResponse();
  answer.content = access.written;
  return answer;
}

}  // namespace kiv::soap::testing
