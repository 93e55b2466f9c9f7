// A process that embeds the HTTP dispatcher and leaves SIGPIPE as a program starts
// with it: clients that hang up in the middle of a large file answer do not end it.
// The server runs in a child process (this executable again), so that the signal's
// default action, which ends the process, shows as the child's exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../b1/child_wait.h"
#include "exefolder.h"
#include "rest.h"
#include "support_http.h"

using namespace std::chrono_literals;

namespace {

constexpr off_t kFileSize = off_t{64} << 20;

// "/big": the file, straight from disk; anything else: "pong".
class TFileHandler : public rest::IHttpHandler {
 public:
  explicit TFileHandler(std::string path) : fPath(std::move(path)) {}
  std::string ListenURL() const override { return "http://127.0.0.1:0"; }
  bool WantsStreamBody(std::string_view, std::string_view) const override { return false; }
  void Handle(rest::THttpRequest& request, rest::THttpResponse& response) override {
    if (request.Target == "/big") {
      response.ContentType = "application/octet-stream";
      response.Stream = std::make_unique<rest::TFileStream>(fPath);
    } else {
      response.ContentType = "text/plain";
      response.Body = "pong";
    }
  }
  void Decorate(rest::THttpResponse&) const override {}

 private:
  std::string fPath;
};

// The child: SIGPIPE at its default action and not blocked (an ignored signal would be
// inherited across exec from whatever started the tests), the dispatcher's port written
// to descriptor 3, serving until its standard input closes.
TEST(RestSigpipeChild, Serve) {
  const char* path = std::getenv("TS_SIGPIPE_FILE");
  if (!path) GTEST_SKIP() << "run by RestSigpipe";
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  rest::restStartup();
  TFileHandler handler(path);
  rest::THttpDispatcher dispatcher;
  dispatcher.SetHandler(&handler);
  dispatcher.Start();
  const std::string port = std::to_string(dispatcher.Port()) + "\n";
  ASSERT_EQ(::write(3, port.data(), port.size()), static_cast<ssize_t>(port.size()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  dispatcher.Shutdown();
}

// Asks for the file, reads a little and resets the connection (SO_LINGER 0).
void HangUpEarly(int port) {
  resttest::RawCrowd one;
  one.Add(port, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto& c = one.Conns()[0];
  char buf[100];
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got < sizeof buf && std::chrono::steady_clock::now() < end) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(c.fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, sizeof buf);
  linger reset{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

TEST(RestSigpipe, ClientsThatHangUpMidFileDoNotEndTheProcess) {
  char dir[] = "/tmp/ts_sigpipeXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/big";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (off_t at = 0; at < kFileSize; at += static_cast<off_t>(block.size()))
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const std::string exe = rtl::ExePath();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::setenv("TS_SIGPIPE_FILE", file.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=RestSigpipeChild.Serve", nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string portText;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       portText.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end;) {
    pollfd p{fromChild[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
    if (n <= 0) break;
    portText.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fromChild[0]);
  const int port = std::atoi(portText.c_str());
  if (port > 0) {
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      HangUpEarly(port);
      std::this_thread::sleep_for(20ms);
      resttest::Answer a;
      try {
        a = resttest::Request(port, "GET", "/ping");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer after a client hung up: " << e.what();
        break;
      }
      EXPECT_EQ(a.body, "pong");
    }
  } else {
    ADD_FAILURE() << "the child did not start";
  }
  ::close(toChild[1]);
  const int status = WaitChild(pid, 30s);
  EXPECT_EQ(status, 0) << (status == 128 + SIGPIPE ? "the process was ended by SIGPIPE" : "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
