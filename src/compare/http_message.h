// HTTP/1.1 messages as recorded: whole messages in files, and the two byte streams of a TCP
// connection split into their requests and responses (keep-alive and pipelining).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "compare/exchange.h"

namespace kiv::compare {

// Parses one whole request (`request` true) or response; throws EInputError naming `where`.
HttpMessage ParseHttpMessage(std::string_view bytes, bool request, const std::string& where);

// Decodes a gzip or deflate body in place and drops Content-Encoding; throws EInputError
// naming `where` for a coding it does not know or a body that does not decode.
void DecodeContentCoding(HttpMessage& message, const std::string& where);

// The SOAP operation a request calls: the local name of the first element in the envelope's
// Body, else what follows "#" in SOAPAction; empty when neither says.
std::string OperationOf(const HttpMessage& request);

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
