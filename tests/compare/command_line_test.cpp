/*
 * Checks how the comparing tool's command line becomes run settings: the mode, its base URLs,
 * options and inputs, and a config file whose entries join them. Input that cannot be used must
 * end in an EConfigError whose text points at what was wrong.
 */
#include "compare/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace kiv::compare {
namespace {

TEST(CommandLineTest, ModesAndTheirUrls) {
  // Options are taken both as two arguments and with "=". The URL loses the brackets around its
  // IPv6 host and the slash ending its path, so "/app/" becomes the prefix "/app".
  const auto replay = ParseCommandLine({"replay", "--target", "http://[::1]:8080/app/", "--concurrency=2", "a.har"});
  EXPECT_FALSE(replay.run.live);
  EXPECT_EQ(replay.run.target.host, "::1");
  EXPECT_EQ(replay.run.target.port, "8080");
  EXPECT_EQ(replay.run.target.prefix, "/app");
  EXPECT_EQ(replay.run.concurrency, 2u);
  EXPECT_EQ(replay.inputs, std::vector<std::string>{"a.har"});
  // Nothing on this command line names the operation, so it comes from the defaults.
  EXPECT_TRUE(replay.run.unsafe_operations.count("AS_ApplyUpdates"));

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"replay", "a.har"}, "--target is required"},
      {{"replay", "--target=https://x", "a.har"}, "--target: \"https://x\" is no base URL"},
      {{"live", "--old=http://a", "--target=http://b", "a.har"}, "live takes --old and --new"},
      {{"live", "--old=http://a", "--new=http://b"}, "no input given"},
      {{"replay", "--target=http://a", "--rate=fast", "a"}, "--rate: \"fast\" is not a number"},
      {{"replay", "--target=http://a", "--frobnicate", "a"}, "unknown option --frobnicate"},
      {{"compare", "a"}, "unknown command \"compare\""},
  };
  for (const auto& b : bad) {
    try {
      ParseCommandLine(b.args);
      ADD_FAILURE() << b.message;
    } catch (const EConfigError& e) {
      // Matching a part leaves the wording around it free to change.
      EXPECT_NE(e.message().find(b.message), std::string::npos) << e.message();
    }
  }
}

TEST(CommandLineTest, ConfigFileAddsNoiseHeadersAndUnsafeOperations) {
  const std::string file = testing::TempDir() + "compare.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // parsed.
  std::ofstream(file) << "# the old service stamps its answers\n"
                         "noise = //Stamp\n"
                         "ignore-header = X-Trace   # set by the proxy\n"
                         "unsafe-operation = DeleteUser\n";
  const auto cl = ParseCommandLine({"live", "--old=http://a", "--new=http://b", "--config", file, "in"});
  EXPECT_TRUE(cl.run.compare.noise.Matches("/Envelope/Body/R/Stamp"));
  EXPECT_EQ(cl.run.compare.ignored_headers, std::vector<std::string>{"X-Trace"});
  EXPECT_TRUE(cl.run.unsafe_operations.count("DeleteUser"));

  std::ofstream(file) << "noise = //Stamp\n\nignore-headers = X\n";
  try {
    ParseCommandLine({"live", "--old=http://a", "--new=http://b", "--config", file, "in"});
    ADD_FAILURE();
  } catch (const EConfigError& e) {
    EXPECT_EQ(e.message(), file + ":3: unknown key \"ignore-headers\"");
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kiv::compare
