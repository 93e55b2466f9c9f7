// The main logger's fixed log server address: init() and init(host) connect to port
// 7337. These tests bind that port themselves (a fake log server on 127.0.0.1:7337)
// and hold the CTest resource lock port7337; no other test uses the port.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "libb1.h"
#include "liblogtest.h"
#include "support_fakelogserver.h"
#include "x.CloudLogging.h"

namespace {

struct FixedPort : ::testing::Test {
  std::unique_ptr<FakeLogServer> srv;
  void SetUp() override {
    b1_startup();
    brel().SetInfoStr("!n=fixed port test\r\n");  // no device information needed
    try {
      srv = std::make_unique<FakeLogServer>("tcp://127.0.0.1:7337");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "port 7337 is not free: " << e.what();
    }
  }
  void TearDown() override {
    brel().disConnect();
    CloudLog::SetLogLevel(TxLogLevel::Warning);
  }
  void ExpectConnectedHere() {
    auto m = srv->WaitFor([](const FakeLogMessage& r) { return r.Text == "connected"; });
    ASSERT_TRUE(m.has_value()) << "no record reached 127.0.0.1:7337";
    EXPECT_EQ(m->Service, "test");
    auto info = srv->WaitFor([](const FakeLogMessage& r) { return r.Text.rfind("!n=", 0) == 0; });
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Text, "!n=fixed port test\r\n");
  }
};

TEST_F(FixedPort, InitWithoutArgumentsReachesLocalhost7337) {
  brel().init();
  EXPECT_EQ(brel().LogURI, "tcp://localhost:7337");
  EXPECT_EQ(CloudLog::GetBroker(), "tcp://localhost:7337");
  EXPECT_EQ(brel().server, "localhost");
  ExpectConnectedHere();
}

TEST_F(FixedPort, InitWithAHostNameUsesTheDefaultServiceAndPort) {
  brel().init("127.0.0.1");
  EXPECT_EQ(brel().LogURI, "tcp://127.0.0.1:7337");
  EXPECT_EQ(CloudLog::GetBroker(), "tcp://127.0.0.1:7337");
  EXPECT_EQ(brel().server, "127.0.0.1");
  EXPECT_EQ(CloudLog::GetService(), "test");
  EXPECT_EQ(brel().service, "test");
  EXPECT_TRUE(brel().Enabled());
  ExpectConnectedHere();
}

}  // namespace
