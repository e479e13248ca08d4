#include "service/kivdata_impl.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/xml.h"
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

namespace {

// Makes room for `more` bytes. Up to 256 KiB the text doubles as usual; beyond, it grows
// eightfold: a buffer that large has a mapping of its own whose pages cost nothing until
// written, while every regrowth copies all the text so far.
void MakeRoom(std::string& out, std::size_t more) {
  constexpr std::size_t kLarge = 256 * 1024;
  const std::size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  const std::size_t factor = out.capacity() >= kLarge ? 8 : 2;
  out.reserve(std::max(need, out.capacity() * factor));
}

}  // namespace

std::string TKivData::RecordListText(TSQLDataSet& query, TextForm form) {
  if (query.Eof()) return {};
  // Escaping works character by character, and every value stands between ASCII markup, so
  // a text escaped piece by piece is the same bytes as the whole text escaped at once.
  const bool escaped = form == TextForm::kXmlEscaped;
  const auto in_form = [escaped](std::string markup) {
    return escaped ? xml::EscapeText(markup) : markup;
  };
  const std::size_t most_per_byte = escaped ? xml::kMaxEscapedTextPerByte : 1;
  // Each field is written as <KivData><Name>value</Name></KivData>: the markup around a
  // value is the same in every record, so it is made (and escaped) once.
  const int count = query.FieldCount();
  std::vector<std::string> opens, closes;
  for (int i = 0; i < count; ++i) {
    const std::string& name = query.FieldName(i);
    opens.push_back(in_form(std::string(kFieldOpen) + '<' + name + '>'));
    closes.push_back(in_form("</" + name + '>' + std::string(kFieldClose)));
  }
  // One growing buffer, header first: the finished text is returned without a copy.
  std::string out = in_form(std::string(kListHeader));
  while (!query.Eof()) {
    for (int i = 0; i < count; ++i) {
      const std::string& value = query.FieldText(i);
      MakeRoom(out, opens[i].size() + value.size() * most_per_byte + closes[i].size());
      out += opens[i];
      if (escaped) {
        xml::AppendEscapedText(out, value);
      } else {
        out += value;
      }
      out += closes[i];
    }
    query.Next();
  }
  out += in_form(std::string(kListFooter));
  return out;
}

// The module is owned by the call: whatever fails, it is freed (closing the query and
// logging out) before the error leaves, and the text built so far goes with it.
std::string TKivData::GetAllData(TextForm form) {
  auto module = std::make_unique<TKivDataMD>();
  module->sd1.Open();
  return RecordListText(module->sd1, form);
}

std::string TKivData::GetUserData(const std::string& name, TextForm form) {
  auto module = std::make_unique<TKivDataMD>();
  module->sd2.SetParamText("Name", name);
  module->sd2.Open();
  return RecordListText(module->sd2, form);
}

}  // namespace kiv
