// Test Server: the program's entry.
//
// Brings up the libraries, reads the settings (command line and environment; --help lists
// them), connects the main logger to the log server, makes and starts the host object
// with its REST and WebSocket servers, then shows the main window and runs the Qt event
// loop. A failure before the window appears prints the error and ends the program with
// exit code 217. SIGINT, SIGTERM and the log server's "quit" end the loop as the
// "Shutdown Server" command does; a loop that has not ended "shutdown-timeout" seconds
// after a signal is left behind (exit code 0), and a second signal ends the program at
// once.
#include <QApplication>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "libb1.h"
#include "liblogtest.h"
#include "settings.h"
#include "x.Chat.h"
#include "x.MainLoop.h"
#include "x.ServerForm.h"
#include "x.Theme.h"
#include "x.server.h"

namespace {

// Exit code of a start-up that failed before the window appeared.
constexpr int kStartupFailed = 217;

// Ends the loop as the "Shutdown Server" command does.
void EndLoop() {
  if (xServerForm)
    xServerForm->Shutdown();
  else
    QCoreApplication::quit();
}

void PrintHelp(const char* exe) {
  std::printf(
      "Usage: %s [options] [Qt options, e.g. -platform offscreen]\n\n"
      "Test Server (Server testbed): REST file service on port 2002 (base URL \"demo\", Swagger UI\n"
      "under /SwaggerUI) and WebSocket server on 127.0.0.1:5420, reporting to a log server on\n"
      "port 7337. Each setting below is given as --name=value (or --name value) or through its\n"
      "environment variable; the command line wins over the environment.\n\n%s",
      exe, rtl::settings::HelpText().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  b1_startup();  // the logging client, which starts the JSON library first
  xServerStartup();
  MainLoopStartup();
  chatStartup();

  std::vector<std::string> rest;
  std::string error;
  if (!rtl::settings::ParseArgs(argc, argv, rest, error)) {
    std::fprintf(stderr, "TestServer: %s (see --help)\n", error.c_str());
    return 2;
  }
  for (const std::string& a : rest)
    if (a == "--help" || a == "-h") {
      PrintHelp(argv[0]);
      return 0;
    }
  // Every value of its setting's form, before anything starts.
  if (!rtl::settings::CheckAll(error)) {
    std::fprintf(stderr, "TestServer: start-up failed: %s (see --help)\n", error.c_str());
    return kStartupFailed;
  }

  // The Qt application comes first: the WebSocket server and the window live on its loop.
  std::vector<std::string> qtArgs{argc > 0 ? argv[0] : "TestServer"};
  qtArgs.insert(qtArgs.end(), rest.begin(), rest.end());
  static std::vector<char*> qtArgv;
  for (std::string& a : qtArgs) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  static int qtArgc = static_cast<int>(qtArgs.size());
  new QApplication(qtArgc, qtArgv.data());  // lives until the process ends
  QApplication::setApplicationName("Test Server");
  QApplication::setQuitOnLastWindowClosed(false);
  EndLoopOnRequests(EndLoop);
  InstallQtScreenProvider();  // the info text of step 1 describes the screens

  try {
    brel().Init(rtl::settings::Text(kLogHostSetting), "test", 7337);  // 1
    brel().Send("hello", xNormal);                                    // 2
    xServer = new txServer(false, false);                            // 3
    xServer->Title = "Test Server";                                  // 4
    xServer->Desc = "Server testbed";
    xServer->setEnableWSS(true);                                     // 5
    xServer->setEnableXD(true);                                      // 6
    xServer->XD()->setName("demo");                                  // 7
    xServer->Start();                                                // 8

    // 9: the main window carries the taskbar entry itself (the window-style layer).
    std::string styleError;                                          // 10
    if (!TryApplyStyle(kProgramStyle, styleError)) {
      std::fprintf(stderr, "TestServer: %s\n", styleError.c_str());
      brel().warn("Style", styleError, xWarn);
    }
    xServerForm = new TxServerForm();                                // 11
    xServerForm->SetServers(xServer);                                // 12
    xServerForm->show();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TestServer: start-up failed: %s\n", e.what());
    brel().error("Start-up", e.what(), xError);
    EndProcess(kStartupFailed);
  }

  std::printf("Test Server (Server testbed): REST %s, Swagger UI %s, WebSocket %s, logging to %s\n",
              xServer->XD()->LiveURL().c_str(), xServer->XD()->LiveSwaggerURL().c_str(),
              xServer->wss()->Server->Bindings().c_str(), brel().LogURI.c_str());
  std::fflush(stdout);

  EndProcess(RunMainLoop());                                         // 13
}
