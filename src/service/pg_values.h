// Value text of PostgreSQL's values as the server writes them in a text result, by the
// column's type: the same texts as every other database gives (value_text.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/config.h"
#include "service/value_text.h"

namespace kiv::service {

// How the values of a column of type `oid` (pg_type.oid) are shown.
ValueType PgValueType(unsigned oid);

// Writes the value text of `text`, the server's text of a value shown as `type`, to `out`.
// Returns false when the text held characters that XML 1.0 cannot carry; each of them was
// replaced by U+FFFD (see WarnOfReplacedCharacters).
bool PgValueText(std::string_view text, ValueType type, const RegionalSettings& regional,
                 std::string& out);

}  // namespace kiv::service
