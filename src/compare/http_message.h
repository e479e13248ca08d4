// HTTP/1.1 messages as recorded: whole messages in files, and the two byte streams of a TCP
// connection split into their requests and responses (keep-alive and pipelining).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compare/exchange.h"
#include "xml/limits.h"

namespace kiv::compare {

// How much one XML document read by this tool (a recorded request, an answer) may hold. The
// tool reads what it recorded or asked for, so it allows far more than the service allows a
// request: a tree takes about 200 bytes a node besides its text, so one such tree stays
// under about 100 MB, and a comparison holds two.
inline constexpr xml::SizeLimits kDocumentLimits{.nodes = 500'000, .attributes = 500'000};

// The largest body the tool holds, recorded or received: a message whose body is larger is
// refused, as one bad exchange.
inline constexpr std::uint64_t kBodyLimit = std::uint64_t{256} << 20;

// Throws EInputError when a header declares a body larger than kBodyLimit; checked before
// the body is read, since a parser makes room for the whole declared length at once.
void CheckDeclaredLength(std::uint64_t content_length);

// Parses one whole request (`request` true) or response; throws EInputError naming `where`.
HttpMessage ParseHttpMessage(std::string_view bytes, bool request, const std::string& where);

// Decodes a gzip or deflate body in place and drops Content-Encoding; throws EInputError
// naming `where` for a coding it does not know or a body that does not decode.
void DecodeContentCoding(HttpMessage& message, const std::string& where);

// What a request would call, read from its body as a SOAP endpoint reads it: the envelope is
// the body, or the root part of a multipart/related package, and the operation is the local
// name of the first element in its Body.
struct RequestedCall {
  std::string operation;  // empty when the body names none
  // Every operation name the request carries anywhere: the root part, the other parts of a
  // package, each Body, and what follows "#" in SOAPAction. A service may read any of them.
  std::vector<std::string> named;
  // Why the body, which holds something, could not be read as an envelope; empty otherwise.
  std::string unreadable;
};
RequestedCall ReadRequestedCall(const HttpMessage& request);

// What follows "#" in SOAPAction; empty when it has no "#".
std::string SoapActionOperation(const HttpMessage& request);

// The SOAP operation a request calls: ReadRequestedCall's, else SoapActionOperation's.
std::string OperationOf(const HttpMessage& request);

// Throws EInputError naming `where` unless the method and header names are tokens and the
// target and header values hold no control characters (CR, LF and NUL above all): such a
// request, written out, would be another request than the one recorded.
void CheckRequestSyntax(const HttpMessage& request, const std::string& where);

// Splits the two directions of one connection into exchanges, pairing each response with
// the oldest request that has none yet.
class ConnectionSplitter {
 public:
  ConnectionSplitter(std::string where, InputSink sink);
  ~ConnectionSplitter();

  void ClientData(std::string_view bytes);
  void ServerData(std::string_view bytes);
  // The connection closed: a response read to the end of the connection ends here.
  // `complete` false when bytes are missing from the capture (the rest is reported).
  void Close(bool complete);

 private:
  class Direction;
  void Emit(HttpMessage&& response);

  std::string where_;
  InputSink sink_;
  std::deque<HttpMessage> waiting_;  // requests not yet answered; before server_, which reads it
  std::unique_ptr<Direction> client_, server_;
  int exchanges_ = 0;
  bool failed_ = false;
};

}  // namespace kiv::compare
