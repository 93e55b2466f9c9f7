// Device information (tLogInfo) over an injected platform source, the screen provider,
// the tnw address helpers, and a few reads of the real machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exefolder.h"
#include "formatsettings.h"
#include "jsonmodel.h"
#include "libloginfo.h"
#include "mainthread.h"
#include "variant.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// A platform whose every item the test sets; counts the refreshes of the network.
class tFakeSource : public tLogInfoSource {
 public:
  std::string host = "host-1";
  std::string computer = "PC-1";
  int platform = 5;
  // DeviceOSVersion joins these three fields with " - ", so the defaults read back as "Debian
  // GNU/Linux - bookworm - 12".
  tOSInfo os{"Debian GNU/Linux", "bookworm", "12"};
  tBiosInfo bios{"Maker Inc", "Model X", "Board Y"};
  // The first address and the first MAC become DeviceIP and DeviceMAC, while DeviceIPs joins the
  // whole address list with commas.
  tNetInfo net{{"10.1.2.3", "192.168.0.7", "fe80::1"}, {"00-11-22-33-44-55"}, "alice"};
  // The extension matters: AppEXE keeps "TestServer.bin", while AppName drops the folder and
  // ".bin".
  std::string exe = "/opt/app/TestServer.bin";
  std::string build = "7", version = "1.0.7";
  std::vector<tDisplay> displays;
  // Kept apart from net.IPs. This list feeds the tnw helpers and deliberately mixes loopback,
  // empty and zero entries with usable addresses, so that their filtering shows.
  std::vector<std::string> local{"127.0.0.1", "10.1.2.3", "", "0.0.0.0", "192.168.0.7", "::1",
                                 "fe80::1"};
  std::string netFailure;      // Network() raises this message when set
  std::string versionFailure;  // PackageVersion() raises this message when set
  // Atomic because the threaded test calls tLogInfo from two threads, and both may reach
  // Network().
  std::atomic<int> networkReads{0};

  std::string HostName() override { return host; }
  std::string ComputerName() override { return computer; }
  int OSPlatform() override { return platform; }
  tOSInfo OS() override { return os; }
  tBiosInfo Bios() override { return bios; }
  tNetInfo Network() override {
    // Counted before the throw, so a failed read counts too. The GetInfoIf test relies on this to
    // see a retry.
    ++networkReads;
    if (!netFailure.empty()) throw std::runtime_error(netFailure);
    return net;
  }
  std::vector<std::string> LocalAddresses() override { return local; }
  // Reads the field directly, so the user name neither raises netFailure nor adds to networkReads.
  std::string UserName() override { return net.User; }
  std::string ExePath() override { return exe; }
  std::string PackageBuild() override { return build; }
  std::string PackageVersion() override {
    if (!versionFailure.empty()) throw std::runtime_error(versionFailure);
    return version;
  }
  std::vector<tDisplay> Displays() override { return displays; }
};

struct LogInfoFixture : ::testing::Test {
  // Not owned: info holds the source through its unique_ptr, so this pointer is valid only while
  // info lives.
  tFakeSource* src = nullptr;
  std::unique_ptr<tLogInfo> info;
  void SetUp() override {
    auto s = std::make_unique<tFakeSource>();
    // The raw pointer has to be taken before the move, because s is null afterwards.
    src = s.get();
    info = std::make_unique<tLogInfo>(std::move(s));
  }
  // Members of the JSON text, in order.
  static std::vector<std::string> MemberNames(const std::string& json) {
    auto doc = rtl::ParseJSONObject(json);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < doc->Count(); ++i) names.push_back(doc->Pair(i).Name());
    return names;
  }
};

TEST_F(LogInfoFixture, PropertiesReadThroughReflectionGiveTheSourceValues) {
  // The primary display comes second, so the expected 2560x1440 and 1.5 prove that the choice
  // follows the primary flag and not the position.
  src->displays = {{false, 0, 0, 1024, 768, 1.0}, {true, 1024, 0, 2560, 1440, 1.5}};
  struct Case {
    const char* prop;
    std::string expected;
  } cases[] = {
      {"DeviceID", ""},
      {"DeviceHostName", "host-1"},
      {"DeviceMAC", "00-11-22-33-44-55"},
      {"DeviceName", "PC-1"},
      {"DeviceOS", "Linux"},
      {"DeviceOSVersion", "Debian GNU/Linux - bookworm - 12"},
      {"DevPlatform", "VCL"},
      {"DeviceIP", "10.1.2.3"},
      {"DeviceIPs", "10.1.2.3,192.168.0.7,fe80::1"},
      {"DeviceBattery", ""},
      {"DeviceModel", "Model X - Board Y"},
      {"DeviceVendor", "Maker Inc"},
      {"DeviceUser", "alice"},
      {"AppName", "TestServer"},
      {"AppEXE", "TestServer.bin"},
      {"AppVer", "7 - 1.0.7"},
      {"DeviceScreenCount", "2"},
      {"DeviceScreenSize", "2560x1440"},
      {"DeviceScale", "1.5"},
      {"DeviceWidth", "2560"},
      {"DeviceHeight", "1440"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(info->GetPropValue(c.prop).ToString(), c.expected) << c.prop;
  EXPECT_EQ(info->ParseError(), "");
}

// Codes 0 to 5 map to names. Codes on either side, 6 and -1, give an empty text and no error.
TEST_F(LogInfoFixture, OperatingSystemCodeNamesTheSystem) {
  const std::pair<int, const char*> cases[] = {{0, "Windows"}, {1, "MacOS"},     {2, "iOS"},
                                               {3, "Android"}, {4, "WindowsRT"}, {5, "Linux"},
                                               {6, ""},        {-1, ""}};
  for (const auto& [code, name] : cases) {
    src->platform = code;
    EXPECT_EQ(info->DeviceOS(), name) << code;
  }
}

// A written device property has no effect on what is read: "written" never shows up, and a change
// in the source is seen at the next read without a GetInfo.
TEST_F(LogInfoFixture, SettersStoreButReadsAskThePlatform) {
  info->SetPropValue("DeviceHostName", rtl::Variant("written"));
  info->SetPropValue("DeviceWidth", rtl::Variant(5));
  EXPECT_EQ(info->DeviceHostName(), "host-1");
  src->host = "host-2";
  EXPECT_EQ(info->GetPropValue("DeviceHostName").ToString(), "host-2");
}

TEST_F(LogInfoFixture, ScreenMetricsTakeTheLastPrimaryDisplayInRegionalFormat) {
  // Two displays claim to be primary and the later one wins. Its fractional size is cut, not
  // rounded: 2560.7 gives 2560, where rounding would give 2561.
  src->displays = {{true, 0, 0, 800, 600, 1.0}, {false, 0, 0, 1920, 1080, 2.0},
                   {true, 0, 0, 2560.7, 1440.2, 1.25}};
  EXPECT_EQ(info->DeviceScreenCount(), 3);
  EXPECT_EQ(info->DeviceWidth(), 2560);
  EXPECT_EQ(info->DeviceHeight(), 1440);

  src->displays = {{true, 0, 0, 2560, 1440, 1.5}};
  auto fs = rtl::GetFormatSettings();
  fs.DecimalSeparator = ',';
  rtl::SetFormatSettings(fs);
  // Both texts are taken while the comma is in force and checked after the reset, since the format
  // settings are shared by the whole process. The scale 1.5 becomes "1,5"; the size consists of
  // whole numbers and has no separator to change.
  const std::string scale = info->DeviceScale();
  const std::string size = info->DeviceScreenSize();
  rtl::ResetFormatSettings();
  EXPECT_EQ(scale, "1,5");
  EXPECT_EQ(size, "2560x1440");

  src->displays.clear();  // no screens at all
  EXPECT_EQ(info->DeviceScreenCount(), 0);
  EXPECT_EQ(info->DeviceScreenSize(), "0x0");
  EXPECT_EQ(info->DeviceWidth(), 0);
}

TEST_F(LogInfoFixture, JsonHasTheClassNameThenThePropertiesByName) {
  info->GetInfo();
  ASSERT_EQ(info->ParseError(), "");
  EXPECT_TRUE(info->gotinfo());
  // The order ignores letter case. DevPlatform comes last because "i" sorts before "p"; a plain
  // byte comparison would put the capital "P" first and move it ahead of DeviceBattery.
  EXPECT_THAT(MemberNames(info->Json()),
              ElementsAre("$type", "AppEXE", "AppName", "AppVer", "DeviceBattery",
                          "DeviceHeight", "DeviceHostName", "DeviceID", "DeviceIP", "DeviceIPs",
                          "DeviceMAC", "DeviceModel", "DeviceName", "DeviceOS",
                          "DeviceOSVersion", "DeviceScale", "DeviceScreenCount",
                          "DeviceScreenSize", "DeviceUser", "DeviceVendor", "DeviceWidth",
                          "DevPlatform"));
  auto doc = rtl::ParseJSONObject(info->Json());
  EXPECT_EQ(doc->Get("$type")->Value(), "tLogInfo");
  // An item without a value is still present as an empty string, not as null or a missing member,
  // so that readers can count on the name.
  ASSERT_TRUE(doc->Get("DeviceBattery")->IsString());
  EXPECT_EQ(doc->Get("DeviceBattery")->Value(), "");
  EXPECT_EQ(doc->Get("DeviceID")->Value(), "");
  EXPECT_TRUE(doc->Get("DeviceScreenCount")->IsNumber());
}

TEST_F(LogInfoFixture, LinesFollowTheJsonMembersWithDecodedValuesWithoutQuotes) {
  // Backslashes and non-ASCII text come through the JSON escapes unchanged; every
  // double quote is removed.
  src->os = {"Deb \"quoted\" C:\\os", "\xC3\xA9" "dition", "12"};
  info->GetInfo();
  const auto sl = info->SL();
  // One "$type" line plus 21 properties. Adding or removing a published property of tLogInfo
  // changes this number here and in the tests below.
  ASSERT_EQ(sl.size(), 22u);
  EXPECT_EQ(sl.front(), "$type=tLogInfo");
  EXPECT_EQ(sl[1], "AppEXE=TestServer.bin");
  EXPECT_EQ(sl.back(), "DevPlatform=VCL");
  EXPECT_THAT(sl, ::testing::Contains(
                      "DeviceOSVersion=Deb quoted C:\\os - \xC3\xA9" "dition - 12"));
  for (const auto& line : sl) EXPECT_EQ(line.find('"'), std::string::npos) << line;
  EXPECT_THAT(sl, ::testing::Contains("DeviceScreenCount=0"));
  EXPECT_THAT(sl, ::testing::Contains("DeviceID="));
  // "$type=tLogInfo" has 14 characters, and the CR LF that ends the line makes 16.
  EXPECT_EQ(info->SLText().substr(0, 16), "$type=tLogInfo\r\n");

  // A second GetInfo replaces the lines, it does not add to them.
  info->GetInfo();
  EXPECT_EQ(info->SL().size(), 22u);
}

TEST_F(LogInfoFixture, FailingNetworkAnswersItsMessageAndFailsTheGathering) {
  src->netFailure = "netlink refused";
  info->GetInfo();
  EXPECT_EQ(info->DeviceIP(), "netlink refused");
  EXPECT_EQ(info->DeviceMAC(), "netlink refused");
  EXPECT_EQ(info->DeviceIPs(), "netlink refused");
  // A null list means that the network read failed. A machine that merely has no addresses gets an
  // empty list instead, as the next test shows.
  EXPECT_EQ(info->IPsAsList(), nullptr);
  EXPECT_EQ(info->ParseError(), "netlink refused");
  EXPECT_FALSE(info->gotinfo());
  // The rest of the information is still rendered.
  EXPECT_THAT(info->SL(), ::testing::Contains("DeviceIP=netlink refused"));
  EXPECT_THAT(info->SL(), ::testing::Contains("DeviceHostName=host-1"));
}

// Empty network lists are a valid answer. The single-item reads return the list's index message as
// their text, the joined read returns "", and the gathering still counts as successful.
TEST_F(LogInfoFixture, MachineWithoutAddressesAnswersTheOutOfRangeMessage) {
  src->net.IPs.clear();
  src->net.MACs.clear();
  EXPECT_EQ(info->DeviceIP(), "List index out of bounds (0)");
  EXPECT_EQ(info->DeviceMAC(), "List index out of bounds (0)");
  EXPECT_EQ(info->DeviceIPs(), "");
  auto list = info->IPsAsList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 0);

  // An item the machine lacks is no failed gathering: GetInfoIf gathers once, and
  // a good gathering leaves no message.
  info->GetInfoIf();
  EXPECT_TRUE(info->gotinfo());
  EXPECT_EQ(info->ParseError(), "");
  EXPECT_THAT(info->SL(), ::testing::Contains("DeviceIP=List index out of bounds (0)"));
  EXPECT_THAT(info->SL(), ::testing::Contains("DeviceIPs="));
  // A snapshot is compared instead of a fixed number, so the test does not depend on how many
  // reads one gathering takes.
  const int reads = src->networkReads;
  info->GetInfoIf();
  EXPECT_EQ(src->networkReads, reads);
}

TEST_F(LogInfoFixture, NetworkDataIsAsFreshAsTheLastGetInfo) {
  info->GetInfo();
  // The source changes, but DeviceIP keeps answering from the data of the last gathering until
  // GetInfo runs again. The host name, by contrast, is read from the source each time.
  src->net.IPs = {"172.16.0.9"};
  EXPECT_EQ(info->DeviceIP(), "10.1.2.3");
  info->GetInfo();
  EXPECT_EQ(info->DeviceIP(), "172.16.0.9");
  auto list = info->IPsAsList();
  ASSERT_NE(list, nullptr);
  EXPECT_THAT(list->ToVector(), ElementsAre("172.16.0.9"));
}

TEST_F(LogInfoFixture, GetInfoIfGathersOnceAfterSuccessAndAgainAfterFailure) {
  src->netFailure = "down";
  info->GetInfoIf();
  EXPECT_FALSE(info->gotinfo());
  const int afterFailure = src->networkReads;
  info->GetInfoIf();
  // Checked as "more than before", since the number of network reads per attempt is not part of
  // the rule.
  EXPECT_GT(src->networkReads, afterFailure);  // tried again

  src->netFailure.clear();
  info->GetInfoIf();
  EXPECT_TRUE(info->gotinfo());
  EXPECT_EQ(info->ParseError(), "");
  const int afterSuccess = src->networkReads;
  info->GetInfoIf();
  info->GetInfoIf();
  EXPECT_EQ(src->networkReads, afterSuccess);  // nothing gathered again
  EXPECT_EQ(info->DeviceIP(), "10.1.2.3");
}

// A failing version read breaks the rendering itself, so no lines come out. This differs from a
// network failure, whose message simply takes the place of the affected values.
TEST_F(LogInfoFixture, FailedRenderingKeepsGotinfoAndLeavesNoLines) {
  src->versionFailure = "no version resource";
  info->GetInfo();
  EXPECT_THAT(info->ParseError(), HasSubstr("no version resource"));
  EXPECT_FALSE(info->gotinfo());
  EXPECT_TRUE(info->SL().empty());
  EXPECT_EQ(info->SLText(), "");

  src->versionFailure.clear();
  info->GetInfo();
  EXPECT_TRUE(info->gotinfo());
  src->versionFailure = "gone";
  info->GetInfo();
  EXPECT_TRUE(info->gotinfo());  // a failure leaves it as it was
  EXPECT_THAT(info->ParseError(), HasSubstr("gone"));
}

TEST_F(LogInfoFixture, ReadersOnOtherThreadsMeetGetInfoSafely) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)info->SLText();
      (void)info->DeviceIPs();
      (void)info->Json();
    }
  });
  // Each round replaces the lines while the reader is fetching them, the address text and the
  // JSON, so unguarded shared state would have many chances to show up.
  for (int i = 0; i < 200; ++i) info->GetInfo();
  // Must come before the join, because the reader loops until it sees this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(info->SL().size(), 22u);
}

// ---- screen provider

class tCountingScreens : public tScreenProvider {
 public:
  std::vector<tDisplay> displays;
  std::atomic<int> calls{0};
  std::vector<tDisplay> Displays() override {
    ++calls;
    return displays;
  }
};

TEST(ScreenProvider, AskedOnTheMainThreadOnlyOthersSeeItsLastAnswer) {
  // Makes the thread running this test the main one. The calls below made directly count as
  // main-thread calls, those inside a std::thread do not.
  rtl::SetMainThread();
  EXPECT_TRUE(GetDisplays().empty());  // no provider: no screens

  tCountingScreens screens;
  screens.displays = {{true, 0, 0, 1920, 1080, 1.0}};
  // Joining at once makes the steps strictly sequential, so seen and screens.displays need no
  // lock.
  std::thread([&] { SetScreenProvider(&screens); }).join();  // set off the main thread
  std::vector<tDisplay> seen;
  std::thread([&] { seen = GetDisplays(); }).join();
  EXPECT_TRUE(seen.empty());  // nothing asked on the main thread yet
  EXPECT_EQ(screens.calls, 0);

  SetScreenProvider(&screens);  // on the main thread: asked at once
  EXPECT_EQ(screens.calls, 1);
  std::thread([&] { seen = GetDisplays(); }).join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(screens.calls, 1);

  screens.displays.push_back({false, 1920, 0, 1280, 1024, 1.0});
  std::thread([&] { seen = GetDisplays(); }).join();
  EXPECT_EQ(seen.size(), 1u);  // the main thread's last answer
  EXPECT_EQ(screens.calls, 1);
  // A call on the main thread asks the provider again, which picks up the second display and
  // raises the count to 2.
  ASSERT_EQ(GetDisplays().size(), 2u);
  EXPECT_EQ(screens.calls, 2);

  tLogInfo machine;
  EXPECT_EQ(machine.DeviceScreenCount(), 2);
  // The added display is not primary, so the count becomes 2 while the size stays that of the
  // first one.
  EXPECT_EQ(machine.DeviceScreenSize(), "1920x1080");

  // The provider is a local object held by pointer, so it has to be withdrawn before the test
  // returns.
  SetScreenProvider(nullptr);
  EXPECT_EQ(machine.DeviceScreenCount(), 0);
}

// ---- tnw

TEST(tnw, DottedQuadHelpers) {
  // dot0 replaces the fourth part with "0", ChopLast keeps the first three parts, and IsRange
  // looks for a final ".0". With five parts it is still the fourth that changes: "1.2.3.4.5" gives
  // "1.2.3.0.5".
  struct Case {
    std::string ip, dot0, chop;
    bool range;
  } cases[] = {
      {"192.168.1.20", "192.168.1.0", "192.168.1", false},
      {"10.0.0.0", "10.0.0.0", "10.0.0", true},
      // Split at "." only, whatever the parts hold.
      {"fe80::1", "fe80::1", "fe80::1", false},     // one part: nothing to replace
      {"1.2.3", "1.2.3", "1.2.3", false},            // three parts
      {"1.2.3.4.5", "1.2.3.0.5", "1.2.3", false},    // five parts
      {"a.b.c.d", "a.b.c.0", "a.b.c", false},
      {"1..3.4", "1..3.0", "1..3", false},
      {"300.1.1.1", "300.1.1.0", "300.1.1", false},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.0", "::ffff:10.1.2", false},
      {"host.0", "host.0", "host.0", true},          // ends with ".0"
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tnw::dot0(c.ip), c.dot0) << c.ip;
    EXPECT_EQ(tnw::ChopLast(c.ip), c.chop) << c.ip;
    EXPECT_EQ(tnw::IsRange(c.ip), c.range) << c.ip;
  }
}

TEST(tnw, RangeOfADottedQuad) {
  auto r = tnw::GetRange("10.0.0.0");
  // Hosts 1 to 254; the endings .0 and .255 are left out.
  ASSERT_EQ(r->Count(), 254);
  EXPECT_EQ(r->Get(0), "10.0.0.1");
  EXPECT_EQ(r->Get(253), "10.0.0.254");
  // "host.0" passes IsRange, yet without four parts it yields an empty list, not null.
  EXPECT_EQ(tnw::GetRange("host.0")->Count(), 0);
}

TEST(tnw, LocalAddressListsFromTheSource) {
  tFakeSource src;
  src.local = {"127.0.0.1", "10.1.2.3", "", "0.0.0.0", "192.168.5.0", "::1", "fe80::1"};
  tnw::SetSource(&src);
  src.host = "the-host";
  EXPECT_EQ(tnw::GetHostName(), "the-host");
  // Only empty texts, "127.0.0.1" and "0.0.0.0" are dropped; IPv6 addresses stay.
  EXPECT_THAT(tnw::getips(false)->ToVector(),
              ElementsAre("10.1.2.3", "192.168.5.0", "::1", "fe80::1"));
  EXPECT_THAT(tnw::getips(true)->ToVector(),
              ElementsAre("10.1.2.0", "192.168.5.0", "::1", "fe80::1"));
  EXPECT_THAT(tnw::GetIPNew()->ToVector(), ElementsAreArray(src.local));

  rtl::TStringList all;
  all.Add("kept");
  tnw::GetAll(false, all);
  ASSERT_EQ(all.Count(), 1 + 1 + 254 + 2);
  EXPECT_EQ(all.Get(0), "kept");
  EXPECT_EQ(all.Get(1), "10.1.2.3");
  EXPECT_EQ(all.Get(2), "192.168.5.1");
  EXPECT_EQ(all.Get(255), "192.168.5.254");
  // src is about to go out of scope, and the machine test below expects tnw to answer for the real
  // host again.
  tnw::SetSource(nullptr);
}

// ---- the real machine

TEST(LogInfoMachine, ReadsTheRunningLinuxMachine) {
  tLogInfo machine;
  EXPECT_EQ(machine.DeviceOS(), "Linux");
  EXPECT_EQ(machine.DevPlatform(), "VCL");
  EXPECT_EQ(machine.AppEXE(), rtl::ExtractFileName(rtl::ExePath()));
  // Ties the test to the name of its executable. That name has no extension, so AppEXE and AppName
  // are equal here.
  EXPECT_EQ(machine.AppEXE(), "b1_test_loginfo");
  EXPECT_EQ(machine.AppName(), "b1_test_loginfo");
  char host[256] = {0};
  // One byte less than the buffer is offered, so the zero fill still ends the text if the name is
  // cut off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(machine.DeviceHostName(), host);
  EXPECT_EQ(tnw::GetHostName(), host);
  EXPECT_THAT(machine.AppVer(), HasSubstr(TS_BUILD_VERSION));
  EXPECT_FALSE(machine.DeviceUser().empty());

  std::ifstream osr("/etc/os-release");
  if (osr) {
    std::string line, name;
    while (std::getline(osr, line))
      if (line.rfind("NAME=", 0) == 0) name = line.substr(5);
    // Strips the quotes around a value such as "Debian GNU/Linux". Matching "NAME=" at position 0
    // above keeps PRETTY_NAME= out.
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    EXPECT_EQ(machine.DeviceOSVersion().rfind(name + " - ", 0), 0u) << machine.DeviceOSVersion();
  }

  for (const auto& ip : tnw::getips(false)->ToVector()) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "0.0.0.0");
  }
  machine.GetInfo();
  const auto sl = machine.SL();
  // Stops the test on an empty list, since the next line reads index 1, the entry after "$type".
  ASSERT_FALSE(sl.empty()) << machine.ParseError();
  EXPECT_EQ(sl[1], "AppEXE=b1_test_loginfo");
}

}  // namespace
