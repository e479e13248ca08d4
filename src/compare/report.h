// What a run found: the summary on the terminal, and the JSON, JUnit and HTML files.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "compare/exchange.h"

namespace kiv::compare {

class Report {
 public:
  // Safe to call from several threads.
  void Add(ExchangeResult&& result);
  void AddInputError(const std::string& message);
  // The run is over: keeps the noise learned from the old service, by operation, and puts
  // the results in the order they were read, for the summary and the files.
  void Finish(std::vector<std::pair<std::string, std::string>> learned);

  std::size_t exchanges() const;
  std::size_t count(Verdict v) const;
  // 2 when some input could not be read, else 1 when an answer differs or could not be got,
  // else 0.
  int ExitStatus() const;

  void PrintSummary(std::ostream& out) const;
  // One short line for a progress display: a bar for `done` (0 to 1, or below 0 when not
  // known) and the counts so far.
  std::string ProgressLine(double done) const;
  // Each throws kiv::Error when the file cannot be written.
  void WriteJson(const std::string& file) const;
  void WriteJunit(const std::string& file) const;
  void WriteHtml(const std::string& file) const;

 private:
  using Counts = std::array<std::size_t, kVerdicts>;

  mutable std::mutex mutex_;
  std::vector<ExchangeResult> results_;  // identical ones without method and target
  std::map<std::string, Counts> by_operation_;
  Counts total_{};
  std::vector<std::string> input_errors_;
  std::vector<std::pair<std::string, std::string>> learned_;
};

}  // namespace kiv::compare
