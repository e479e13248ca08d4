#include "service/kivdata_impl.h"

#include <memory>

#include "service/data_module.h"

namespace kiv {

void AppendXMLStr(std::string& out, std::string_view node, std::string_view value) {
  out += '<';
  out += node;
  out += '>';
  out += value;
  out += "</";
  out += node;
  out += '>';
}

std::string TKivData::MakeXMLStr(const std::string& node, const std::string& value) {
  std::string out;
  out.reserve(5 + 2 * node.size() + value.size());
  AppendXMLStr(out, node, value);
  return out;
}

std::string TKivData::RecordListText(TSQLDataSet& query) {
  if (query.Eof()) return {};
  // One growing buffer, header first: appending is amortised linear and the finished text
  // is returned without a copy.
  std::string out(kListHeader);
  const int count = query.FieldCount();
  while (!query.Eof()) {
    for (int i = 0; i < count; ++i) {
      out += kFieldOpen;
      AppendXMLStr(out, query.FieldName(i), query.FieldText(i));
      out += kFieldClose;
    }
    query.Next();
  }
  out += kListFooter;
  return out;
}

// The module is owned by the call: whatever fails, it is freed (closing the query and
// logging out) before the error leaves, and the text built so far goes with it.
std::string TKivData::GetAllData() {
  auto module = std::make_unique<TKivDataMD>();
  module->sd1.Open();
  return RecordListText(module->sd1);
}

std::string TKivData::GetUserData(const std::string& name) {
  auto module = std::make_unique<TKivDataMD>();
  module->sd2.SetParamText("Name", name);
  module->sd2.Open();
  return RecordListText(module->sd2);
}

}  // namespace kiv
