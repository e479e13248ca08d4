// kivdata-compare: replays recorded SOAP traffic and reports every difference.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>

#include "compare/command_line.h"
#include "compare/inputs.h"
#include "compare/report.h"
#include "platform/version.h"

// Reads the command line, feeds the recorded exchanges to a Runner and gathers the results in one
// Report, which it then prints and writes to the files asked for. The inputs are read on this
// thread while the runner's workers deliver results through the callback, so both touch the report
// during the run. The exit status is 2 for a bad command line or a report that cannot be written,
// else what the report decides.
int main(int argc, char** argv) {
  using namespace kiv::compare;
  CommandLine cl;
  try {
    cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kiv::EConfigError& e) {
    std::cerr << "kivdata-compare: " << e.message() << "\n(kivdata-compare --help lists the options)\n";
    return 2;
  }
  if (cl.help) {
    std::cout << kUsage;
    return 0;
  }
  if (cl.version) {
    std::cout << "kivdata-compare " << kiv::VersionText() << "\n";
    return 0;
  }

  Report report;
  const bool progress = cl.progress && isatty(STDERR_FILENO);
  auto last_progress = std::chrono::steady_clock::now();
  // How far the reading is: the inputs done before the current one, and the current one.
  std::uint64_t total_bytes = 0;
  for (const auto& input : cl.inputs) total_bytes += InputSize(input);
  // Atomic because the workers' callback reads them while this thread goes on reading inputs.
  std::atomic<std::uint64_t> inputs_done{0}, input_read{0};
  {
    // The runner makes these calls one at a time, so last_progress needs no lock.
    Runner runner(cl.run, [&](ExchangeResult&& r) {
      report.Add(std::move(r));
      if (!progress) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress < std::chrono::milliseconds(200)) return;
      last_progress = now;
      // With 300 of 1200 bytes read this is 0.25; with no bytes to count, -1 leaves the bar out.
      const double done = total_bytes ? static_cast<double>(inputs_done + input_read) / static_cast<double>(total_bytes) : -1;
      std::cerr << "\r\033[K" << report.ProgressLine(done) << std::flush;
    });
    const InputSink sink{[&](Exchange&& ex) { runner.Submit(std::move(ex)); },
                         [&](const std::string& message) {
                           report.AddInputError(message);
                           std::cerr << (progress ? "\r\033[K" : "") << "kivdata-compare: " << message << "\n";
                         },
                         [&](std::uint64_t bytes) { input_read = bytes; }};
    for (const auto& input : cl.inputs) {
      input_read = 0;
      try {
        ReadInput(input, cl.input, sink);
      } catch (const std::exception& e) {  // a folder that cannot be listed, no memory, ...
        sink.error(input + ": " + kiv::DescribeException(e).second);
      }
      inputs_done += InputSize(input);
    }
    // Waits for the workers first: until they have ended, noise is still being learned and results
    // are still being added.
    runner.Finish();
    report.Finish(runner.LearnedNoise());
  }
  if (progress) std::cerr << "\r\033[K";
  report.PrintSummary(std::cout);
  try {
    if (!cl.json.empty()) report.WriteJson(cl.json);
    if (!cl.junit.empty()) report.WriteJunit(cl.junit);
    if (!cl.html.empty()) report.WriteHtml(cl.html);
  } catch (const kiv::Error& e) {
    std::cerr << "kivdata-compare: " << e.message() << "\n";
    return 2;
  }
  return report.ExitStatus();
}
