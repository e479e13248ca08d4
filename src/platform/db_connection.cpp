/*
 * Tells a lost connection from a failed statement by SQLSTATE, then by message text in any letter
 * case.
 */
#include "platform/db_connection.h"

#include "platform/text.h"

namespace kiv {

bool IsConnectionFailure(const EDbClientError& error) {
  const std::string& state = error.sqlstate();
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
         text::LowerAscii(error.message()).find("communication link") != std::string::npos;
}

}  // namespace kiv
