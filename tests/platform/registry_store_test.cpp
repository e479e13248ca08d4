/*
 * Checks the registry text format and the file store built on it. The text tests parse a document,
 * look up keys and values, format it again, and match parse errors to a file name and line. The
 * store tests work on real files in a temporary directory named after the process id: forked
 * writers compete through Modify, and a lock held from outside makes Read and Modify time out.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace kiv {
namespace {

TEST(RegistryText, RoundTripsStringsDwordsAndEscapes) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n[HKEY_CURRENT_USER\\Software\\WebAppRelay]\r\n"
      "\"UDPPort\"=dword:00002328\r\n"
      "\r\n[HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps]\r\n"
      "\"a \\\"quoted\\\" name\"=\"C:\\\\apps\\\\svc.exe\"\r\n";
  const RegistryDocument doc = ParseRegistry(text, "r.reg");
  const RegistryKey* apps = doc.FindKey(kWebAppsKey);
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(apps->values.at(0).name, "a \"quoted\" name");
  EXPECT_EQ(std::get<std::string>(apps->values.at(0).data), "C:\\apps\\svc.exe");
  // The digits of a dword are hexadecimal: 0x2328 is 9000.
  EXPECT_EQ(ReadUdpPort(doc), 9000);
  // The match is byte for byte, so the text above must keep the writer's form: CRLF endings, a
  // blank line before each key, eight digits in a dword.
  EXPECT_EQ(FormatRegistry(doc), text);
}

TEST(RegistryText, ErrorsNameFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REGEDIT4\n", "f.reg, line 1"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"y\"\n", "f.reg, line 2"},
      {"Windows Registry Editor Version 5.00\n[k]\n\"x\"=hex:01\n", "f.reg, line 3"},
      {"Windows Registry Editor Version 5.00\n[k]\n\"x\"=\"unterminated\n", "f.reg, line 3"},
      {"Windows Registry Editor Version 5.00\n[k]\n\"x\"=dword:123456789\n", "f.reg, line 3"},
  };
  for (const auto& [text, where] : cases) {
    try {
      ParseRegistry(text, "f.reg");
      ADD_FAILURE() << text;
    } catch (const ERegistryError& e) {
      EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
    }
  }
}

TEST(RegistryStoreFile, ConcurrentWritersLoseNoValue) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivreg-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither the directory nor "sub" exists yet, so a writer's Modify has to create them.
  const RegistryStore store((dir / "sub" / "registry.reg").string());
  constexpr int kProcesses = 4, kValues = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    // The child ends with _exit, which skips exit handlers and leaves stdio buffers copied from
    // the parent unflushed.
    if (pid == 0) {
      for (int i = 0; i < kValues; ++i) {
        // Reading, changing and writing must happen under one lock: if two processes started from
        // the same document, the later write would drop the other's value.
        store.Modify([&](RegistryDocument& doc) {
          doc.GetOrCreateKey(kWebAppsKey)
              .values.push_back({"p" + std::to_string(p) + "v" + std::to_string(i), "x"});
        });
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  // The 4 * 25 = 100 names, p0v0 to p3v24, are distinct, so a smaller count means a lost update.
  EXPECT_EQ(store.Read().FindKey(kWebAppsKey)->values.size(),
            static_cast<std::size_t>(kProcesses * kValues));
  std::filesystem::remove_all(dir);
}

// A holder that never lets go of the lock makes reading and changing fail after the
// wait, naming the store; once it lets go, both work again.
TEST(RegistryStoreFile, StuckLockHolderFailsAfterTheWait) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivreglock-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "registry.reg").string();
  const RegistryStore store(path, std::chrono::milliseconds(100));
  // This first change also leaves the lock file behind, which the open below needs because it
  // passes no O_CREAT.
  store.Modify([](RegistryDocument& doc) { doc.GetOrCreateKey(kRelayKey); });

  const int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock belongs to the open file description, so this separate open blocks the store even within
  // one process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  for (const auto& use : std::vector<std::function<void()>>{
           [&] { store.Read(); }, [&] { store.Modify([](RegistryDocument&) {}); }}) {
    try {
      use();
      ADD_FAILURE() << "no failure";
    } catch (const ERegistryError& e) {
      EXPECT_NE(e.message().find("The registry store " + path + " stayed locked"), std::string::npos)
          << e.message();
    }
  }
  ::close(holder);
  EXPECT_NE(store.Read().FindKey(kRelayKey), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv
