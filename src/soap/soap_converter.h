// The converter between SOAP 1.1 rpc/encoded messages and calls: reads a request
// envelope into an operation with its parameter values, and writes the response
// envelope, the invocation fault and the dispatch fault.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/content_source.h"
#include "platform/errors.h"
#include "soap/inv_registry.h"
#include "soap/invokable.h"

namespace kiv::xml {
class Element;
}

namespace kiv::soap {

inline constexpr const char kSoapEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char kSoapEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char kSoapContentType[] = "text/xml; charset=\"utf-8\"";

// An error that carries SOAP fault data: its fault code (without prefix) and actor are
// written into the fault, and a detail element follows the fault string.
class ERemotableException : public Exception {
 public:
  ERemotableException(std::string message, std::string fault_code, std::string actor = "")
      : Exception("ERemotableException", std::move(message)),
        fault_code_(std::move(fault_code)), actor_(std::move(actor)) {}
  const std::string& fault_code() const { return fault_code_; }
  const std::string& actor() const { return actor_; }

 private:
  std::string fault_code_;
  std::string actor_;
};

// A request the converter cannot read (not a SOAP envelope, unknown operation, ...).
KIV_DECLARE_EXCEPTION(ESOAPDomConvertError, Exception);

// Refuses a request whose Header holds an entry that must be understood: the service
// handles no header, so every entry whose mustUnderstand is "1" or "true" (any case) gives
// ERemotableException with the code "MustUnderstand". Both bindings read headers by this
// one rule.
void RefuseMustUnderstandEntries(const xml::Element& header);

// One decoded call: the operation and one value per parameter, in declaration order.
struct SoapCall {
  const MethodInfo* method = nullptr;
  std::vector<Value> args;
};

// Reads a request envelope addressed to `intf`. Throws on every reading failure with
// the message the caller's fault carries. The envelope is released once it is parsed, so
// a large request is not held beside its document and the values read from it.
SoapCall ReadRequest(std::string envelope, const InterfaceEntry& intf);

// A written envelope: its markup, and the string values in it still to be escaped. A large
// result is escaped while the answer is sent, instead of into a second text beside it.
class ResponseEnvelope {
 public:
  struct Piece {
    enum class Kind {
      kMarkup,  // written by the envelope; later markup is appended to it
      kText,    // escaped where it stands
      kTaken,   // markup taken over whole: written as it stands, never appended to
    };
    TextBuffer text;
    Kind kind = Kind::kMarkup;
  };

  void AppendMarkup(std::string_view markup);
  // `text` is escaped where it stands.
  void AppendText(std::string text);
  // `markup` (a value already escaped) becomes a piece of its own, without a copy; its
  // buffer is freed (or goes back to its pool) as soon as it is sent.
  void TakeMarkup(TextBuffer markup);

  // The exact size of the escaped envelope.
  std::size_t size() const { return size_; }
  std::string ToString() const;
  // Gives the envelope out in pieces, escaping as it goes.
  std::unique_ptr<hosting::ContentSource> ToSource() &&;

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// The response envelope of a successful call: the result as "return", then the out and
// in-out parameters. The result is taken over, not copied.
ResponseEnvelope WriteResponse(const InterfaceEntry& intf, const MethodInfo& method, Value result,
                               const std::vector<Value>& args);

// The invocation fault for an error (fault data of an ERemotableException included).
std::string WriteInvocationFault(const std::exception& error);

// The dispatch fault: a fixed text with the escaped message.
std::string WriteDispatchFault(std::string_view message);

}  // namespace kiv::soap
