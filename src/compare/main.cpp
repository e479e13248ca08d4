// kivdata-compare: replays recorded SOAP traffic and reports every difference.
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "compare/command_line.h"
#include "compare/inputs.h"
#include "compare/report.h"
#include "platform/version.h"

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
  {
    Runner runner(cl.run, [&](ExchangeResult&& r) {
      report.Add(std::move(r));
      if (!progress) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress < std::chrono::milliseconds(200)) return;
      last_progress = now;
      std::cerr << "\r\033[K" << report.ProgressLine() << std::flush;
    });
    const InputSink sink{[&](Exchange&& ex) { runner.Submit(std::move(ex)); },
                         [&](const std::string& message) {
                           report.AddInputError(message);
                           std::cerr << (progress ? "\r\033[K" : "") << "kivdata-compare: " << message << "\n";
                         }};
    for (const auto& input : cl.inputs) ReadInput(input, cl.input, sink);
    runner.Finish();
    report.SetLearnedNoise(runner.LearnedNoise());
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
