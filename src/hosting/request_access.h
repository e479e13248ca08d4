// What the request handler can ask of the transport that carried a request. The block
// protocol to the relay implements it; so can any other transport. Nothing above the
// request handler sees which one is in use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hosting/content_source.h"

namespace kiv::hosting {

// Indexes of the request variables.
enum RequestVariable : int {
  kVarMethod = 0,
  kVarProtocolVersion = 1,
  kVarUrl = 2,
  kVarQuery = 3,
  kVarPathInfo = 4,
  kVarPathTranslated = 5,
  kVarHost = 10,
  kVarContentType = 15,
  kVarContentLength = 16,
  kVarRemoteAddress = 21,
  kVarScriptName = 23,
  kVarServerPort = 24,
  kVarContent = 25,
};

// What the SOAP endpoint tells the transport about the call a request made, whichever
// binding served it. The texts live as long as the NoteCall that hands them over.
struct SoapCallNote {
  std::string_view interface;   // the interface chosen; "" when none was
  std::string_view operation;   // the operation the body named; "" when it could not be read
  std::string_view binding;     // "encoded" or "literal"
  std::string_view fault_code;  // "" when answered, else the fault's code without prefix
  std::string_view user;        // who called, as the caller check knows it; "" when unchecked
  std::string_view fault_string;  // the fault's text, "" when answered
};

class RequestAccess {
 public:
  virtual ~RequestAccess() = default;

  // A request variable by index; empty text when the transport cannot supply it.
  virtual std::string Variable(int index) = 0;
  // A request header field by name; empty text when absent.
  virtual std::string Header(std::string_view name) = 0;
  // Reads up to `max_bytes` more bytes of the request body; empty at the end.
  virtual std::string ReadContent(int max_bytes) = 0;
  // Writes response content; returns the number of bytes written.
  virtual int WriteContent(std::string_view bytes) = 0;
  // Writes response content that the transport may keep instead of copying (a response
  // of megabytes then exists once, not twice); by default the same as WriteContent.
  virtual int WriteOwnedContent(std::string bytes) { return WriteContent(bytes); }
  // Writes response content made on demand. A transport that sends later may keep the
  // source and read it while sending; by default it is read whole and written as above.
  virtual int WriteContentSource(std::unique_ptr<ContentSource> source) {
    return WriteOwnedContent(ReadAll(*source));
  }
  // Writes the status and the header block; returns success.
  virtual bool WriteHeaders(int status, std::string_view status_line,
                            std::string_view header_block) = 0;
  // Whether the path information carries a leading segment that routing must skip.
  virtual bool IsPathPrefixed() = 0;
  // Whether the caller reached the service over HTTPS (as a trusted proxy in front reports).
  virtual bool IsSecure() { return false; }
  // The caller's address: the peer's, or the one a trusted proxy saw (REMOTE_ADDR).
  virtual std::string CallerAddress() { return Variable(kVarRemoteAddress); }
  // Told what SOAP call the request made, once its answer is written, for monitoring.
  // Ignored by default.
  virtual void NoteCall(const SoapCallNote& /*call*/) {}
};

}  // namespace kiv::hosting
