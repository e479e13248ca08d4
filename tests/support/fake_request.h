// A request as a transport would deliver it, for driving the SOAP layer and the
// publisher through the real request and response objects.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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
  bool secure = false;
  bool IsSecure() override { return secure; }
  std::string noted;  // "interface#operation" the endpoint told of; "" when it chose none
  std::string noted_binding, noted_fault_code;
  void NoteCall(const hosting::SoapCallNote& call) override {
    noted = call.interface.empty() ? "" : std::string(call.interface) + "#" + std::string(call.operation);
    noted_binding = call.binding;
    noted_fault_code = call.fault_code;
  }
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

// Parses `document` with a real client's XML parser (lxml, under /usr/bin/python3) and
// gives the text of its first "return" or "faultstring" element, or "not XML: ..." with
// the parser's complaint.
inline std::string TextByClientParser(const std::string& document) {
  char path[] = "/tmp/kivdata-answer.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "not XML: no temporary file";
  (void)!::write(fd, document.data(), document.size());
  ::close(fd);
  const std::string command =
      std::string("/usr/bin/python3 -c '") +
      "import sys\n"
      "from lxml import etree\n"
      "try:\n"
      "  root = etree.parse(sys.argv[1]).getroot()\n"
      "except etree.XMLSyntaxError as e:\n"
      "  sys.stdout.write(\"not XML: \" + str(e)); sys.exit(0)\n"
      "for e in root.iter(\"return\", \"faultstring\"):\n"
      "  sys.stdout.buffer.write((e.text or \"\").encode(\"utf-8\")); break\n"
      "' " + path;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(path);
  return out;
}

}  // namespace kiv::soap::testing
