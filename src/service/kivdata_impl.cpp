#include "service/kivdata_impl.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "xml/xml.h"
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

// The most a piece of record list text holds, unless one value alone is larger: the size of
// the pool's buffers (see text_buffers.h).
constexpr std::size_t kTextPieceSize = TextBufferPool::kBufferSize;
// The first piece's room at the start: a few records, so that a short answer is written
// without growing its buffer again and again.
constexpr std::size_t kFirstPieceSize = 1000;

// Room for `more` bytes at the end of the text: in the last piece, which grows as a string
// does up to kTextPieceSize, or in a new piece of that size, from `pool` when there is one.
std::string& RoomFor(TextPieces& pieces, std::size_t more, TextBufferPool* pool) {
  std::string* piece = &pieces.back().str();
  const std::size_t need = piece->size() + more;
  if (need > kTextPieceSize) {
    if (pool != nullptr && more <= kTextPieceSize) return pieces.emplace_back(pool->Take()).str();
    piece = &pieces.emplace_back().str();
    piece->reserve(std::max(more, kTextPieceSize));
  } else if (need > piece->capacity()) {
    piece->reserve(std::max(need, std::min(2 * piece->capacity(), kTextPieceSize)));
  }
  return *piece;
}

// The fixed markup of a record list in one form: the list's head and foot, and the markup
// around a field's name, before and after it in the opening tags and in the closing tags.
struct ListMarkup {
  std::string header, footer, open_before, open_after, close_before, close_after;
};

const ListMarkup& PlainListMarkup() {
  static const ListMarkup markup{std::string(TKivData::kListHeader),
                                 std::string(TKivData::kListFooter),
                                 std::string(TKivData::kFieldOpen).append("<"),
                                 ">",
                                 "</",
                                 std::string(">").append(TKivData::kFieldClose)};
  return markup;
}

const ListMarkup& EscapedListMarkup() {
  static const ListMarkup markup = [] {
    const ListMarkup& plain = PlainListMarkup();
    return ListMarkup{xml::EscapeText(plain.header),       xml::EscapeText(plain.footer),
                      xml::EscapeText(plain.open_before),  xml::EscapeText(plain.open_after),
                      xml::EscapeText(plain.close_before), xml::EscapeText(plain.close_after)};
  }();
  return markup;
}

std::string Joined(TextPieces pieces) {
  if (pieces.size() == 1) return std::move(pieces.front().str());
  std::size_t size = 0;
  for (const TextBuffer& piece : pieces) size += piece.str().size();
  std::string all;
  all.reserve(size);
  for (const TextBuffer& piece : pieces) all += piece.str();
  return all;
}

}  // namespace

TextPieces TKivData::RecordListText(TSQLDataSet& query, TextForm form) {
  if (query.Eof()) return {};
  // Escaping works character by character, and every value stands between ASCII markup, so
  // a text escaped piece by piece is the same bytes as the whole text escaped at once.
  const bool escaped = form == TextForm::kXmlEscaped;
  const auto append = [escaped](std::string& out, std::string_view text) {
    if (escaped) {
      xml::AppendEscapedText(out, text);
    } else {
      out += text;
    }
  };
  const std::size_t most_per_byte = escaped ? xml::kMaxEscapedTextPerByte : 1;
  // Each field is written as <KivData><Name>value</Name></KivData>: the markup around a
  // value is the same in every record, so it is made (and each name escaped) once, all of it
  // in one buffer: field i's opening markup runs from bounds[2i] to bounds[2i + 1], its
  // closing markup from there to bounds[2i + 2].
  const ListMarkup& fixed = escaped ? EscapedListMarkup() : PlainListMarkup();
  const int count = query.FieldCount();
  std::string markup;
  markup.reserve(count * 64);  // enough for names of a dozen letters, escaped
  std::vector<std::size_t> bounds;
  bounds.reserve(2 * count + 1);
  bounds.push_back(0);
  std::string name;  // a field's name in the text's form
  for (int i = 0; i < count; ++i) {
    name.clear();
    append(name, query.FieldName(i));
    markup.append(fixed.open_before).append(name).append(fixed.open_after);
    bounds.push_back(markup.size());
    markup.append(fixed.close_before).append(name).append(fixed.close_after);
    bounds.push_back(markup.size());
  }
  const auto tag = [&markup, &bounds](std::size_t t) {
    return std::string_view(markup).substr(bounds[t], bounds[t + 1] - bounds[t]);
  };
  TextPieces pieces(1);
  pieces.front().str().reserve(kFirstPieceSize);
  pieces.front().str() += fixed.header;
  while (!query.Eof()) {
    for (int i = 0; i < count; ++i) {
      const std::string& value = query.FieldText(i);
      const std::string_view open = tag(2 * i), close = tag(2 * i + 1);
      std::string& out =
          RoomFor(pieces, open.size() + value.size() * most_per_byte + close.size(), buffers_);
      out += open;
      append(out, value);
      out += close;
    }
    query.Next();
  }
  RoomFor(pieces, fixed.footer.size(), buffers_) += fixed.footer;
  return pieces;
}

namespace {

// The module is owned by the call: whatever fails, it is freed (closing the query and
// logging out) before the error leaves, and the text built so far goes with it.
TextPieces AllData(TKivData& data, TextForm form) {
  auto module = std::make_unique<TKivDataMD>();
  module->sd1.Open();
  return data.RecordListText(module->sd1, form);
}

TextPieces UserData(TKivData& data, const std::string& name, TextForm form) {
  auto module = std::make_unique<TKivDataMD>();
  module->sd2.SetParamText("Name", name);
  module->sd2.Open();
  return data.RecordListText(module->sd2, form);
}

}  // namespace

std::string TKivData::GetAllData() { return Joined(AllData(*this, TextForm::kPlain)); }

std::string TKivData::GetUserData(const std::string& name) {
  return Joined(UserData(*this, name, TextForm::kPlain));
}

TextPieces TKivData::EscapedAllData() { return AllData(*this, TextForm::kXmlEscaped); }

TextPieces TKivData::EscapedUserData(const std::string& name) {
  return UserData(*this, name, TextForm::kXmlEscaped);
}

}  // namespace kiv
