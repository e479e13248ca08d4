// Reports are written once the run is over, from the results kept in order of reading. The
// HTML page carries its own style and script and loads nothing, so it reads offline.
#include "compare/report.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "xml/xml.h"

namespace kiv::compare {
namespace {

// Collects results while the run goes on and, once it is over, writes them out as a terminal
// summary, JSON, JUnit XML and an HTML page. Workers come in through Add and the reading thread
// through AddInputError; Finish then takes over the learned noise and sorts the results, on which
// the writers rely for their order. Every Report method here takes mutex_ itself, so none may call
// another while holding it. The file writers share OpenOut and Close, which turn a failed write
// into an Error.
constexpr std::size_t kSummaryDifferences = 20;

// An existing file is emptied here, so the JSON and HTML writers build their content before they
// call this.
std::ofstream OpenOut(const std::string& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(file + ": cannot be written");
  return out;
}

// Buffered text may reach the disk only at the close, so a full disk can show up as late as here;
// the destructor would say nothing of it.
void Close(std::ofstream& out, const std::string& file) {
  out.close();
  if (!out) throw Error(file + ": writing failed");
}

// Html is for text between tags, Attr for values in quotes; recorded values may hold markup, and
// put in raw they would break the page or the XML.
std::string Html(std::string_view s) { return xml::EscapeText(s); }
std::string Attr(std::string_view s) { return xml::EscapeAttribute(s); }

std::string OneLine(const std::string& s, std::size_t max = 60) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  // max counts bytes; the cut goes to the place Utf8Boundary gives, so as not to split a
  // character. The ellipsis and the quotes come on top.
  if (out.size() > max) out = out.substr(0, xml::Utf8Boundary(out, max)) + "…";
  return "\"" + out + "\"";
}

// The columns, counts and filters all follow this list; a verdict left out of it would be counted
// but not shown there.
constexpr Verdict kOrder[] = {Verdict::kIdentical, Verdict::kEquivalent, Verdict::kDifferent,
                              Verdict::kNoise, Verdict::kSkipped, Verdict::kError};

}  // namespace

void Report::Add(ExchangeResult&& result) {
  std::lock_guard lock(mutex_);
  const auto v = static_cast<std::size_t>(result.verdict);
  ++total_[v];
  ++by_operation_[result.operation.empty() ? "(none)" : result.operation][v];
  // Method and target are not reported for an identical exchange, so their memory is given back;
  // clear alone would keep it.
  if (result.verdict == Verdict::kIdentical) {
    result.method.clear();
    result.target.clear();
    result.method.shrink_to_fit();
    result.target.shrink_to_fit();
  }
  results_.push_back(std::move(result));
}

void Report::AddInputError(const std::string& message) {
  std::lock_guard lock(mutex_);
  input_errors_.push_back(message);
}

void Report::Finish(std::vector<std::pair<std::string, std::string>> learned) {
  std::lock_guard lock(mutex_);
  learned_ = std::move(learned);
  // Workers finish out of order: exchange 3 may be added before 2. This has to run after the last
  // Add and before a report is written.
  std::sort(results_.begin(), results_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
}

std::size_t Report::exchanges() const {
  std::lock_guard lock(mutex_);
  return results_.size();
}

std::size_t Report::count(Verdict v) const {
  std::lock_guard lock(mutex_);
  return total_[static_cast<std::size_t>(v)];
}

int Report::ExitStatus() const {
  std::lock_guard lock(mutex_);
  // Unread input outranks differences, since the comparison was not complete. Noise, equivalent
  // and skipped exchanges leave the status at 0.
  if (!input_errors_.empty()) return 2;
  if (total_[static_cast<std::size_t>(Verdict::kDifferent)] || total_[static_cast<std::size_t>(Verdict::kError)]) return 1;
  return 0;
}

// done is the share read so far, or negative when unknown, which leaves out the bar. 0.5 gives 15
// of 30 marks and 50%.
std::string Report::ProgressLine(double done) const {
  constexpr int kBar = 30;
  std::lock_guard lock(mutex_);
  std::ostringstream s;
  if (done >= 0) {
    // Clamped because a share above 1 would make kBar - filled negative, which as a string length
    // turns into a huge number.
    const int filled = static_cast<int>(std::min(1.0, done) * kBar);
    s << "[" << std::string(filled, '#') << std::string(kBar - filled, '.') << "] " << std::setw(3)
      << static_cast<int>(std::min(1.0, done) * 100) << "% ";
  }
  s << results_.size() << " exchanges:";
  for (Verdict v : kOrder)
    if (total_[static_cast<std::size_t>(v)]) s << " " << VerdictName(v) << " " << total_[static_cast<std::size_t>(v)];
  return s.str();
}

void Report::PrintSummary(std::ostream& out) const {
  std::lock_guard lock(mutex_);
  // 9 is the length of the heading "operation"; longer names widen the column.
  std::size_t width = 9;
  for (const auto& [op, c] : by_operation_) width = std::max(width, op.size());
  out << std::left << std::setw(static_cast<int>(width)) << "operation" << std::right;
  for (Verdict v : kOrder) out << std::setw(12) << VerdictName(v);
  out << "\n";
  auto row = [&](const std::string& name, const Counts& c) {
    out << std::left << std::setw(static_cast<int>(width)) << name << std::right;
    for (Verdict v : kOrder) out << std::setw(12) << c[static_cast<std::size_t>(v)];
    out << "\n";
  };
  for (const auto& [op, c] : by_operation_) row(op, c);
  row("total", total_);

  std::size_t shown = 0;
  for (const auto& r : results_) {
    if (r.verdict != Verdict::kDifferent && r.verdict != Verdict::kError) continue;
    // shown counts up before the limit is tested: the heading comes with the first entry, entries
    // 1 to 20 are printed, and the 21st only leads to the pointer to the full reports.
    if (shown++ == 0) out << "\nFirst differences:\n";
    if (shown > kSummaryDifferences) {
      out << "  ... (see the --json or --html report for all)\n";
      break;
    }
    out << "  " << r.source << " (" << (r.operation.empty() ? r.target : r.operation) << "): ";
    if (r.verdict == Verdict::kError) {
      out << "error: " << r.note << "\n";
      continue;
    }
    // A kDifferent result has to hold at least one difference that is not noise, as first is
    // dereferenced straight away; WriteJunit relies on the same.
    const auto first = std::find_if(r.differences.begin(), r.differences.end(), [](const auto& d) { return !d.noise; });
    out << first->what << ": " << OneLine(first->expected) << " -> " << OneLine(first->actual) << "\n"
        << "    at " << first->path;
    // Leaves out noise and the one just printed: 3 real differences and 2 noisy ones give "(and 2
    // more)".
    const auto more = std::count_if(r.differences.begin(), r.differences.end(), [](const auto& d) { return !d.noise; }) - 1;
    if (more > 0) out << " (and " << more << " more)";
    out << "\n";
  }
  std::size_t skipped = 0;
  for (const auto& r : results_) {
    if (r.verdict != Verdict::kSkipped) continue;
    if (skipped++ == 0) out << "\nNot sent:\n";
    if (skipped > kSummaryDifferences) {
      out << "  ... (" << total_[static_cast<std::size_t>(Verdict::kSkipped)] << " in all)\n";
      break;
    }
    out << "  " << r.source << ": " << r.note << "\n";
  }
  if (!learned_.empty()) {
    out << "\nNoise learned from the old service's own two answers:\n";
    for (const auto& [op, path] : learned_) out << "  " << op << ": " << path << "\n";
  }
  if (!input_errors_.empty()) {
    out << "\nInput that could not be read (" << input_errors_.size() << "):\n";
    for (const auto& e : input_errors_) out << "  " << e << "\n";
  }
}

void Report::WriteJson(const std::string& file) const {
  using nlohmann::json;
  std::lock_guard lock(mutex_);
  json doc;
  json summary = json::object();
  auto counts = [](const Counts& c) {
    json j = json::object();
    // Each verdict in kOrder gets its key, also at 0, so readers need not test for it.
    for (Verdict v : kOrder) j[VerdictName(v)] = c[static_cast<std::size_t>(v)];
    return j;
  };
  summary["total"] = counts(total_);
  for (const auto& [op, c] : by_operation_) summary["byOperation"][op] = counts(c);
  doc["summary"] = summary;
  doc["inputErrors"] = input_errors_;
  doc["learnedNoise"] = json::array();
  for (const auto& [op, path] : learned_) doc["learnedNoise"].push_back({{"operation", op}, {"path", path}});
  json list = json::array();
  for (const auto& r : results_) {
    json e = {{"index", r.index}, {"source", r.source}, {"operation", r.operation}, {"class", VerdictName(r.verdict)}};
    // Missing for identical exchanges, whose method and target Add has cleared.
    if (!r.method.empty()) e["method"] = r.method;
    if (!r.target.empty()) e["target"] = r.target;
    if (!r.note.empty()) e["note"] = r.note;
    if (!r.differences.empty()) {
      e["differences"] = json::array();
      for (const auto& d : r.differences)
        e["differences"].push_back({{"path", d.path}, {"what", d.what}, {"expected", d.expected},
                                    {"actual", d.actual}, {"noise", d.noise}});
    }
    list.push_back(std::move(e));
  }
  doc["exchanges"] = std::move(list);
  auto out = OpenOut(file);
  // Values cut inside a character are shown with U+FFFD rather than failing the report.
  out << doc.dump(1, ' ', false, json::error_handler_t::replace) << "\n";
  Close(out, file);
}

void Report::WriteJunit(const std::string& file) const {
  std::lock_guard lock(mutex_);
  // total_ is read directly because count() would lock mutex_ a second time.
  const auto n = [&](Verdict v) { return total_[static_cast<std::size_t>(v)]; };
  auto out = OpenOut(file);
  // Each input error is a test case of its own, so it counts in both tests and errors: 10 results
  // with 1 kError, plus 2 input errors, give tests 12 and errors 3.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n<testsuite name=\"kivdata-compare\" tests=\"" << results_.size() + input_errors_.size()
      << "\" failures=\"" << n(Verdict::kDifferent) << "\" errors=\"" << n(Verdict::kError) + input_errors_.size()
      << "\" skipped=\"" << n(Verdict::kSkipped) << "\">\n";
  for (const auto& r : results_) {
    out << " <testcase classname=\"" << Attr(r.operation.empty() ? "(none)" : r.operation) << "\" name=\""
        << Attr(r.source) << "\">";
    // Identical, equivalent and noise exchanges get no child element, which JUnit readers take as
    // passed.
    if (r.verdict == Verdict::kDifferent) {
      std::string detail;
      for (const auto& d : r.differences)
        detail += (d.noise ? "(noise) " : "") + d.what + " at " + d.path + "\n  expected: " + d.expected +
                  "\n  actual:   " + d.actual + "\n";
      // The message names the first real difference, while the detail built above lists noise too,
      // marked as such.
      const auto& first = *std::find_if(r.differences.begin(), r.differences.end(), [](const auto& d) { return !d.noise; });
      out << "<failure message=\"" << Attr(first.what + " at " + first.path) << "\">" << Html(detail) << "</failure>";
    } else if (r.verdict == Verdict::kSkipped) {
      out << "<skipped message=\"" << Attr(r.note) << "\"/>";
    } else if (r.verdict == Verdict::kError) {
      out << "<error message=\"" << Attr(r.note) << "\"/>";
    }
    out << "</testcase>\n";
  }
  for (const auto& e : input_errors_)
    out << " <testcase classname=\"input\" name=\"" << Attr(e) << "\"><error message=\"" << Attr(e) << "\"/></testcase>\n";
  out << "</testsuite>\n</testsuites>\n";
  Close(out, file);
}

// The page is put together in memory, so the file is opened only when the text is complete.
// Identical exchanges appear in the summary table only, which keeps the page small when much is
// the same.
void Report::WriteHtml(const std::string& file) const {
  std::lock_guard lock(mutex_);
  std::ostringstream page;
  page << R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kivdata-compare report</title>
<style>
body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin:.5em 0}
td,th{border:1px solid #ccc;padding:.2em .5em;vertical-align:top;text-align:left}
td.n{text-align:right}
.different{background:#fde2e2}.error{background:#fbe3c8}.noise{background:#eef}.equivalent{background:#eefbe8}
.skipped{background:#f2f2f2}
pre{margin:0;white-space:pre-wrap;word-break:break-all;max-width:45em}
.ex{margin:.8em 0;border:1px solid #ccc;padding:.4em}
#filters label{margin-right:1em}
</style></head><body>
<h1>kivdata-compare report</h1>
<section id="summary"><h2>Summary</h2><table><tr><th>operation</th>)";
  for (Verdict v : kOrder) page << "<th>" << VerdictName(v) << "</th>";
  page << "</tr>\n";
  auto row = [&](const std::string& name, const Counts& c) {
    page << "<tr><td>" << Html(name) << "</td>";
    for (Verdict v : kOrder) page << "<td class=\"n\">" << c[static_cast<std::size_t>(v)] << "</td>";
    page << "</tr>\n";
  };
  for (const auto& [op, c] : by_operation_) row(op, c);
  row("total", total_);
  page << "</table>";
  if (!input_errors_.empty()) {
    page << "<h3>Input that could not be read</h3><ul>";
    for (const auto& e : input_errors_) page << "<li>" << Html(e) << "</li>";
    page << "</ul>";
  }
  if (!learned_.empty()) {
    page << "<h3>Noise learned from the old service</h3><ul>";
    for (const auto& [op, path] : learned_) page << "<li>" << Html(op) << ": " << Html(path) << "</li>";
    page << "</ul>";
  }
  page << "</section>\n<section><h2>Exchanges that are not identical</h2>\n<div id=\"filters\">";
  // data-class must hold the same VerdictName text here and on the exchange blocks, as the script
  // matches the two.
  for (Verdict v : kOrder)
    if (v != Verdict::kIdentical)
      page << "<label><input type=\"checkbox\" data-class=\"" << VerdictName(v) << "\" checked> " << VerdictName(v)
           << "</label>";
  page << "<label>operation <select id=\"op\"><option value=\"\">all</option>";
  // An option without a value attribute yields its text, which the script compares with data-op;
  // the empty value stands for all.
  for (const auto& [op, c] : by_operation_) page << "<option>" << Html(op) << "</option>";
  page << "</select></label> <span id=\"shown\"></span></div>\n";
  for (const auto& r : results_) {
    if (r.verdict == Verdict::kIdentical) continue;
    // The same placeholder as in Add, or these exchanges would not match the operation filter.
    const std::string op = r.operation.empty() ? "(none)" : r.operation;
    page << "<div class=\"ex " << VerdictName(r.verdict) << "\" data-class=\"" << VerdictName(r.verdict)
         << "\" data-op=\"" << Attr(op) << "\"><b>" << VerdictName(r.verdict) << "</b> " << Html(op) << " — "
         << Html(r.source) << " " << Html(r.method + " " + r.target);
    if (!r.note.empty()) page << "<p>" << Html(r.note) << "</p>";
    if (!r.differences.empty()) {
      page << "<table><tr><th>where</th><th>expected</th><th>actual</th></tr>";
      for (const auto& d : r.differences)
        page << "<tr" << (d.noise ? " class=\"noise\"" : "") << "><td>" << (d.noise ? "(noise) " : "") << Html(d.what)
             << "<br><small>" << Html(d.path) << "</small></td><td><pre>" << Html(d.expected) << "</pre></td><td><pre>"
             << Html(d.actual) << "</pre></td></tr>";
      page << "</table>";
    }
    page << "</div>\n";
  }
  // A block shows when its class is ticked and its operation is the chosen one or "all" is set.
  // The call to apply() at the end fills in the count before anything is clicked.
  page << R"(</section>
<script>
(function () {
  var boxes = document.querySelectorAll('#filters input'), op = document.getElementById('op');
  var items = document.querySelectorAll('div.ex');
  function apply() {
    var on = {}, shown = 0;
    boxes.forEach(function (b) { on[b.dataset.class] = b.checked; });
    items.forEach(function (e) {
      var show = on[e.dataset.class] && (!op.value || op.value === e.dataset.op);
      e.style.display = show ? '' : 'none';
      if (show) shown++;
    });
    document.getElementById('shown').textContent = 'showing ' + shown + ' of ' + items.length;
  }
  boxes.forEach(function (b) { b.addEventListener('change', apply); });
  op.addEventListener('change', apply);
  apply();
})();
</script>
</body></html>
)";
  auto out = OpenOut(file);
  out << page.str();
  Close(out, file);
}

}  // namespace kiv::compare
