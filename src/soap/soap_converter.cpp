/*
 * Turns a SOAP envelope into an operation with its argument values, and turns results and errors
 * back into envelopes. Reading parses the whole text, checks the envelope, finds the operation in
 * the Body and looks up one child element per declared parameter. Writing collects a list of
 * pieces, either finished markup or raw text still to be escaped, while keeping a running total of
 * the escaped size. That list is then either joined into one string or handed to a content source
 * that escapes it slice by slice, and both must produce exactly the counted number of bytes.
 */
#include "soap/soap_converter.h"

#include <charconv>
#include <memory>
#include <utility>

#include "platform/text.h"
#include "xml/xml.h"
#include "soap/app_server_values.h"

namespace kiv::soap {
namespace {

// The four namespace declarations every written envelope opens with.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";
// Closes the Body too, although kEnvelopeStart does not open it: each writer opens its own,
// because the response puts an encodingStyle on it and the fault does not.
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// An absent attribute is accepted; a present one must equal the SOAP encoding namespace exactly.
// ReadRequest applies this to the envelope, the operation and each parameter element it uses.
void CheckEncodingStyle(const xml::Element& element) {
  auto [present, value] = element.Attribute("encodingStyle", kSoapEnvelopeNs);
  if (present && value != kSoapEncodingNs)
    throw ESOAPDomConvertError("Unsupported SOAP encodingStyle " + value);
}

// Text content, or the markup of the children when the element holds elements.
std::string TextOrMarkup(const xml::Element& element) {
  return element.HasChildElements() ? element.InnerXml() : element.Text();
}

// Takes the whole trimmed text or throws. The plus sign is removed by hand because from_chars does
// not accept one, so " +42 " gives 42. "12a" fails because the parse stops before the end, and a
// number too large for int fails through ec.
int ReadInteger(const std::string& raw) {
  const std::string_view s = text::Trim(raw, text::kXmlSpace);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw ESOAPDomConvertError("''" + std::string(s) + "'' is not a valid integer value");
  return value;
}

Value ReadValue(const xml::Element& element, const ParamInfo& param) {
  if (param.type == kTypeInteger) return ReadInteger(element.Text());
  if (param.type == kTypeStringArray) return StringArray{};
  return TextOrMarkup(element);
}

// Writes one value as an element whose xsi:type follows from the alternative the Value holds; an
// alternative not listed here gets no type attribute. The value is taken by copy or move so that
// its strings can be moved into the envelope. An int 5 named n becomes <n
// xsi:type="xsd:int">5</n>.
void AppendTypedElement(ResponseEnvelope& out, std::string_view name, Value value) {
  out.AppendMarkup("<");
  out.AppendMarkup(name);
  if (auto* s = std::get_if<std::string>(&value)) {
    out.AppendMarkup(" xsi:type=\"xsd:string\">");
    out.AppendText(std::move(*s));
  } else if (auto* escaped = std::get_if<EscapedString>(&value)) {
    out.AppendMarkup(" xsi:type=\"xsd:string\">");
    // These pieces are escaped already; sending them through AppendText would escape them twice.
    for (TextBuffer& piece : escaped->pieces) out.TakeMarkup(std::move(piece));
  } else if (auto* i = std::get_if<int>(&value)) {
    out.AppendMarkup(" xsi:type=\"xsd:int\">");
    out.AppendMarkup(std::to_string(*i));
  } else if (auto* a = std::get_if<AnyValue>(&value)) {
    out.AppendMarkup(" xsi:type=\"xsd:anyType\">");
    out.AppendText(std::move(a->xml));
  } else if (auto* list = std::get_if<StringArray>(&value)) {
    out.AppendMarkup(" xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(list->size()) + "]\">");
    for (std::string& item : *list) {
      out.AppendMarkup("<item xsi:type=\"xsd:string\">");
      out.AppendText(std::move(item));
      out.AppendMarkup("</item>");
    }
  } else {
    out.AppendMarkup(">");
  }
  out.AppendMarkup("</");
  out.AppendMarkup(name);
  out.AppendMarkup(">");
}

// Reads an envelope out piece by piece: markup as it stands, text escaped in slices.
class EnvelopeSource : public hosting::ContentSource {
 public:
  EnvelopeSource(std::vector<ResponseEnvelope::Piece> pieces, std::size_t size)
      : pieces_(std::move(pieces)), size_(size) {}
  // The size of the whole envelope as counted while it was written; it does not shrink as pieces
  // are read out.
  std::size_t size() const override { return size_; }
  std::string_view Next() override;

 private:
  static constexpr std::size_t kSlice = 16 * 1024;
  std::vector<ResponseEnvelope::Piece> pieces_;
  std::size_t size_;
  std::size_t piece_ = 0;  // the piece being read
  std::size_t offset_ = 0;  // how much of it was read
  // Room for a slice escaped at its largest, so it is written in one pass without sizing.
  std::unique_ptr<char[]> buffer_;
};

// Returns the next run of bytes, and an empty view once all pieces are read. A view is good only
// until the following call, which may free the piece it points into or overwrite the slice buffer.
std::string_view EnvelopeSource::Next() {
  while (piece_ < pieces_.size()) {
    const std::string& text = pieces_[piece_].text.str();
    // Also true at once for an empty piece, which is skipped here; returning it would look like
    // the end of the content.
    if (offset_ == text.size()) {
      pieces_[piece_].text = TextBuffer();  // its memory goes as soon as it is sent
      ++piece_;
      offset_ = 0;
      continue;
    }
    if (pieces_[piece_].kind != ResponseEnvelope::Piece::Kind::kText) {
      // Marks the piece as read but leaves it in place, since the returned view points into it.
      // The next call releases it.
      offset_ = text.size();
      return text;
    }
    // A slice ends on a character boundary: escaping checks whole UTF-8 sequences.
    const std::size_t end = xml::Utf8Boundary(text, offset_ + kSlice);
    const std::string_view slice = std::string_view(text).substr(offset_, end - offset_);
    offset_ = end;
    // Made at the first text piece and reused for later slices. It has room for kSlice input bytes
    // at their largest escaped size, so a slice must never be longer than kSlice.
    if (!buffer_) buffer_ = std::make_unique<char[]>(kSlice * xml::kMaxEscapedTextPerByte);
    const char* written = xml::WriteEscapedText(buffer_.get(), slice);
    return std::string_view(buffer_.get(), static_cast<std::size_t>(written - buffer_.get()));
  }
  return {};
}

}  // namespace

// Throws at the first entry that is marked, so the fault names only that one.
void RefuseMustUnderstandEntries(const xml::Element& header) {
  for (const xml::Element& entry : header.ChildElements()) {
    // The attribute is recognised by its local name, whatever its namespace: so the
    // encoded endpoint has always judged its callers' headers, and for the literal one it
    // means that an entry its sender marked as required is refused rather than dropped
    // unread, whichever namespace the sender gave the mark.
    auto [present, value] = entry.AttributeByLocalName("mustUnderstand");
    if (present && (value == "1" || text::EqualsIgnoreAsciiCase(value, "true")))
      throw ERemotableException("Soap header " + entry.LocalName() +
                                    " with attribute 'mustUnderstand' set to true was not handled",
                                "MustUnderstand");
  }
}

SoapCall ReadRequest(std::string envelope, const InterfaceEntry& intf) {
  xml::Document doc = xml::Parse(envelope);
  // Frees the request text before any value is read; clear() alone could keep the memory
  // allocated.
  std::string().swap(envelope);
  xml::Element root = doc.Root();
  if (!root || root.LocalName() != "Envelope" || root.NamespaceUri() != kSoapEnvelopeNs ||
      !root.HasChildNodes())
    throw ESOAPDomConvertError("Invalid SOAP request");
  CheckEncodingStyle(root);

  xml::Element operation;
  bool body_seen = false;
  // The loop runs through all children even after the Body is found, so that a second Body, or a
  // Header placed after it, is still checked.
  for (xml::Element child = root.FirstChildElement(); child; child = child.NextSiblingElement()) {
    std::string name = child.LocalName();
    if (name == "Header") {
      RefuseMustUnderstandEntries(child);
    } else if (name == "Body") {
      if (body_seen) throw ESOAPDomConvertError("Multiple body elements not supported");
      body_seen = true;
      // Only the first element in the Body counts as the operation; an empty Body leaves it null
      // and is refused below.
      operation = child.FirstChildElement();
    }
  }
  if (!operation)
    throw ESOAPDomConvertError("The SOAP request names no operation: its Body holds no element");
  CheckEncodingStyle(operation);

  SoapCall call;
  std::string op_name = operation.LocalName();
  call.method = intf.type->FindMethod(op_name);
  if (call.method == nullptr)
    throw ESOAPDomConvertError("No method named '" + op_name + "' is supported by interface '" +
                               intf.name + "'");

  // Goes by the declared parameters, not by the elements sent, so args matches params index by
  // index, which WriteResponse relies on. A parameter without an element keeps its initial value,
  // an element matching no parameter is ignored, and of several matches the first wins.
  for (const ParamInfo& param : call.method->params) {
    Value value = param.initial;
    for (xml::Element child = operation.FirstChildElement(); child;
         child = child.NextSiblingElement()) {
      if (!text::EqualsIgnoreAsciiCase(child.LocalName(), param.name)) continue;
      CheckEncodingStyle(child);
      if (param.type == kTypeVariant) {
        value = ReadAnyValue(doc, child, param.name);
        break;
      }
      xml::Element source = child;
      auto [has_href, href] = child.AttributeByLocalName("href");
      // A value may stand elsewhere in the document: href="#a" reads the element with id a. If no
      // such element exists, the child itself is read.
      if (has_href && href.size() > 1 && href.front() == '#') {
        if (xml::Element target = doc.FindById(std::string_view(href).substr(1)))
          source = target;
      }
      value = ReadValue(source, param);
      break;
    }
    call.args.push_back(std::move(value));
  }
  return call;
}

void ResponseEnvelope::AppendMarkup(std::string_view markup) {
  if (pieces_.empty()) pieces_.reserve(4);  // a head, a value or two, a tail
  // Successive markup is joined into one piece. After a text or taken piece a new one is started,
  // which keeps the pieces in output order.
  if (pieces_.empty() || pieces_.back().kind != Piece::Kind::kMarkup) {
    pieces_.push_back({});
    pieces_.back().text.str().reserve(512);  // an envelope's head or tail in one allocation
  }
  pieces_.back().text.str() += markup;
  size_ += markup.size();
}

void ResponseEnvelope::AppendText(std::string text) {
  // Counted in escaped form although the text is stored raw, and counted before the string is
  // moved away.
  size_ += xml::EscapedTextSize(text);
  pieces_.push_back({std::move(text), Piece::Kind::kText});
}

void ResponseEnvelope::TakeMarkup(TextBuffer markup) {
  size_ += markup.str().size();
  pieces_.push_back({std::move(markup), Piece::Kind::kTaken});
}

std::string ResponseEnvelope::ToString() const {
  std::string out;
  out.reserve(size_);  // exact, so a large text is never copied into a doubled buffer
  for (const Piece& p : pieces_) {
    if (p.kind == Piece::Kind::kText) {
      xml::AppendEscapedText(out, p.text.str());
    } else {
      out += p.text.str();
    }
  }
  return out;
}

// Moves the pieces out and sets the size to zero, so the envelope left behind is consistently
// empty.
std::unique_ptr<hosting::ContentSource> ResponseEnvelope::ToSource() && {
  return std::make_unique<EnvelopeSource>(std::move(pieces_), std::exchange(size_, 0));
}

// For a method Add the answer element is NS1:AddResponse. The result is written only when the
// method declares a result type, and In parameters are left out.
ResponseEnvelope WriteResponse(const InterfaceEntry& intf, const MethodInfo& method, Value result,
                               const std::vector<Value>& args) {
  ResponseEnvelope out;
  out.AppendMarkup(kEnvelopeStart);
  out.AppendMarkup("<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"");
  out.AppendMarkup(kSoapEncodingNs);
  out.AppendMarkup("\"><NS1:");
  out.AppendMarkup(method.name);
  out.AppendMarkup("Response xmlns:NS1=\"");
  out.AppendMarkup(xml::EscapeAttribute(intf.ns));
  out.AppendMarkup("\">");
  if (!method.result_type.empty()) AppendTypedElement(out, "return", std::move(result));
  for (std::size_t i = 0; i < method.params.size() && i < args.size(); ++i)
    if (method.params[i].mode != ParamMode::In)
      AppendTypedElement(out, method.params[i].name, args[i]);
  out.AppendMarkup("</NS1:");
  out.AppendMarkup(method.name);
  out.AppendMarkup("Response>");
  out.AppendMarkup(kEnvelopeEnd);
  return out;
}

// An error that is not an ERemotableException gets an empty faultactor, the code Server and no
// detail element.
std::string WriteInvocationFault(const std::exception& error) {
  auto* remotable = dynamic_cast<const ERemotableException*>(&error);
  std::string out(kEnvelopeStart);
  out += "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor>";
  if (remotable) xml::AppendEscapedText(out, remotable->actor());
  out += "</faultactor><faultcode>SOAP-ENV:";
  out += remotable ? remotable->fault_code() : "Server";
  out += "</faultcode><faultstring>";
  xml::AppendEscapedText(out, DescribeException(error).second);
  out += "</faultstring>";
  if (remotable) out += "<detail></detail>";
  out += "</SOAP-ENV:Fault>";
  out += kEnvelopeEnd;
  return out;
}

// Builds its own opening text instead of using kEnvelopeStart, and its code is Server whatever the
// error was.
std::string WriteDispatchFault(std::string_view message) {
  std::string out =
      "<?xml version=\"1.0\" encoding='UTF-8'?> <SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  out += "\" ><SOAP-ENV:Body> <SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>";
  xml::AppendEscapedText(out, message);
  out += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return out;
}

}  // namespace kiv::soap
