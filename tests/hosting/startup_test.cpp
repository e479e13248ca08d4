// Start-up and shutdown: switches, the registration walk, "UDPPort", announcements.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hosting/registration.h"
#include "hosting/relay_app.h"
#include "platform/socket.h"
#include "support/relay_client.h"

namespace kiv::hosting {
namespace {

// Gives each test a registry file in a directory of its own, named by process id and test name, so
// that tests running side by side do not share one. The directory is removed before use as well,
// in case an earlier run with the same process id left it behind.
class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RegistryStore Store() const { return RegistryStore((dir_ / "registry.reg").string()); }
  // Reads the file afresh on each call and returns a copy, since the document is local. A missing
  // key counts as an empty list.
  std::vector<RegistryValue> Apps() const {
    const RegistryDocument doc = Store().Read();
    const RegistryKey* k = doc.FindKey(kWebAppsKey);
    return k ? k->values : std::vector<RegistryValue>{};
  }
  // Appends without looking for an existing name, so a test can set up entries that
  // RegisterApplication did not write.
  void Seed(const std::vector<std::pair<std::string, std::string>>& values) {
    Store().Modify([&](RegistryDocument& doc) {
      for (auto& [n, v] : values) doc.GetOrCreateKey(kWebAppsKey).values.push_back({n, v});
    });
  }

  std::filesystem::path dir_;
};

TEST(StartMode, SwitchesByCase) {
  // A switch needs a single "/" or "-", matches as a whole word in either case, and may stand
  // anywhere among the arguments. With both switches given, registering wins even when it comes
  // second.
  const std::vector<std::pair<std::vector<std::string>, StartMode>> cases = {
      {{}, StartMode::Normal},
      {{"/regserver"}, StartMode::RegisterOnly},
      {{"x", "-RegServer", "y"}, StartMode::RegisterOnly},
      {{"-UnRegServer"}, StartMode::UnregisterOnly},
      {{"/UNREGSERVER", "/regserver"}, StartMode::RegisterOnly},
      {{"--regserver"}, StartMode::Normal},
      {{"regserver"}, StartMode::Normal},
      {{"/regserverx"}, StartMode::Normal},
  };
  for (const auto& [args, mode] : cases) {
    EXPECT_EQ(ParseStartMode(args), mode) << (args.empty() ? "" : args[0]);
  }
}

TEST(StartMode, ProgIdIsFileStemAndClassName) {
  EXPECT_EQ(ProgIdFor("/opt/apps/service.exe", "KivData"), "service.KivData");
  EXPECT_EQ(ProgIdFor("/usr/bin/kivdata", "KivData"), "kivdata.KivData");
}

TEST(Announcement, TextIsSevenBitAscii) {
  // The accented letter is two bytes in UTF-8 but becomes one "?", so replacement goes by
  // character, not by byte.
  EXPECT_EQ(AnnouncementText('R', 4321, "kivdata.KivData", "/opt/k\xC3\xA9/kivdata"),
            "Command=R;Port=4321;ProgID=kivdata.KivData;FileName=/opt/k?/kivdata");
}

TEST_F(TempStore, RegistrationWalk) {
  // Unchanged executable: nothing is written.
  RegisterApplication(Store(), "svc.KivData", "/a/svc");
  const auto before = std::filesystem::last_write_time(dir_ / "registry.reg");
  // The pause gives a rewrite a visibly later file time; without it, an unwanted write could go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Name and path differ from the stored ones in case alone, which must count as unchanged.
  RegisterApplication(Store(), "SVC.kivdata", "/A/SVC");
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "registry.reg"), before);

  // Moved executable: the path of its ProgID is replaced.
  RegisterApplication(Store(), "svc.KivData", "/b/svc");
  ASSERT_EQ(Apps().size(), 1u);
  EXPECT_EQ(std::get<std::string>(Apps()[0].data), "/b/svc");

  // Another name with this path is deleted; an unrelated entry stays.
  Seed({{"old.KivData", "/c/svc"}, {"other.KivData", "/x/other"}});
  RegisterApplication(Store(), "svc.KivData", "/c/svc");
  std::vector<std::string> names;
  for (auto& v : Apps()) names.push_back(v.name);
  // The comparison includes the order: svc.KivData is expected after other.KivData, although it
  // was registered first.
  EXPECT_EQ(names, (std::vector<std::string>{"other.KivData", "svc.KivData"}));

  // Renamed file: both name and path differ, so the old value stays beside the new one.
  RegisterApplication(Store(), "renamed.KivData", "/c/renamed");
  // The three are other, svc and renamed; removing svc below leaves two.
  EXPECT_EQ(Apps().size(), 3u);

  UnregisterApplication(Store(), "svc.KivData");
  UnregisterApplication(Store(), "never.KivData");  // missing: no error
  EXPECT_EQ(Apps().size(), 2u);
}

TEST_F(TempStore, UdpPortValues) {
  // Clears the key before each case, so that no earlier value is read; nullopt leaves the key
  // there but empty. Text and 32-bit number values are both accepted, and a missing, empty or
  // non-numeric one gives 8090.
  auto with = [&](std::optional<std::variant<std::string, std::uint32_t>> value) {
    Store().Modify([&](RegistryDocument& doc) {
      auto& key = doc.GetOrCreateKey(kRelayKey);
      key.values.clear();
      if (value) key.values.push_back({"UDPPort", *value});
    });
    return ReadUdpPort(Store().Read());
  };
  EXPECT_EQ(with(std::nullopt), 8090);
  EXPECT_EQ(with(std::string("9000")), 9000);
  EXPECT_EQ(with(std::string("nine")), 8090);
  EXPECT_EQ(with(std::string("")), 8090);
  EXPECT_EQ(with(std::uint32_t{9100}), 9100);
}

TEST_F(TempStore, RunsAnnouncesAndShutsDownInOrder) {
  RequestHandler handler;
  handler.SetWebModuleClass([] { return nullptr; });
  AppLoop loop;
  std::mutex lock;
  std::vector<std::string> sent;
  auto recorder = [&](const std::string& d) {
    std::lock_guard<std::mutex> g(lock);
    sent.push_back(d);
  };
  {
    // The inner scope destroys the application before the final checks, so a datagram sent during
    // destruction would be seen too.
    RelayApplication app(handler, ClassFactory{"KivData", "/opt/svc", StartMode::Normal}, Store(),
                         false);
    ASSERT_TRUE(app.Initialize(loop, recorder));
    ASSERT_EQ(sent.size(), 1u);  // the first "R" goes out at once
    EXPECT_EQ(sent[0], "Command=R;Port=" + std::to_string(app.port()) +
                           ";ProgID=svc.KivData;FileName=/opt/svc");
    // The listener accepts block-protocol connections on the announced port.
    Socket s = ConnectTcp("127.0.0.1", app.port());
    EXPECT_TRUE(s.valid());

    // Run blocks this thread, so another has to end the loop. At about 200 ms apart, 650 ms leaves
    // room for some three repeats after the first announcement; the check below asks for fewer, to
    // allow for a slow machine.
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(650));
      loop.Quit();
    });
    loop.Run();
    closer.join();
    app.RunExitSteps();
    EXPECT_THROW(ConnectTcp("127.0.0.1", app.port()), ESocketError);
  }
  // Longer than one announcement interval, so a timer still running would add an "R" after the "U"
  // and fail the check of the last datagram.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(sent.size(), 3u);  // about five a second
  EXPECT_EQ(sent.back().substr(0, 10), "Command=U;");
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].substr(0, 10), "Command=R;");
  EXPECT_EQ(Apps().size(), 1u);  // the registration stays
}

TEST_F(TempStore, RegisterOnlyAndUnregisterOnlyEndWithoutListening) {
  RequestHandler handler;
  AppLoop loop;
  int datagrams = 0;
  RelayApplication reg(handler, ClassFactory{"KivData", "/opt/svc", StartMode::RegisterOnly},
                       Store(), false);
  EXPECT_FALSE(reg.Initialize(loop, [&](const std::string&) { ++datagrams; }));
  EXPECT_EQ(Apps().size(), 1u);
  // Works on the same store as the run above, so it has to remove the entry that one registered.
  RelayApplication unreg(handler, ClassFactory{"KivData", "/opt/svc", StartMode::UnregisterOnly},
                         Store(), false);
  EXPECT_FALSE(unreg.Initialize(loop, [&](const std::string&) { ++datagrams; }));
  EXPECT_EQ(Apps().size(), 0u);
  EXPECT_EQ(datagrams, 0);
}

TEST_F(TempStore, UnparseableStoreIsAStartFailureAndStaysUntouched) {
  { std::ofstream(dir_ / "registry.reg") << "Windows Registry Editor Version 5.00\n[broken\n"; }
  RequestHandler handler;
  AppLoop loop;
  RelayApplication app(handler, ClassFactory{"KivData", "/opt/svc", StartMode::Normal}, Store(),
                       false);
  try {
    app.Initialize(loop, [](const std::string&) {});
    FAIL();
  } catch (const ERegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("registry.reg, line 2"), std::string::npos) << e.what();
  }
  // The content is compared in full, so a failed start that rewrote or repaired the file would
  // show.
  std::ifstream in(dir_ / "registry.reg");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "Windows Registry Editor Version 5.00\n[broken\n");
}

}  // namespace
}  // namespace kiv::hosting
