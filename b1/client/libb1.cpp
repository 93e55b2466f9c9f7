#include "libb1.h"

#include <mutex>

#include "libloginfo.h"
#include "libxThread.h"
#include "liblogtest.h"
#include "x.CloudLogging.h"
#include "x.json.h"

void b1_startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    CloudLog::Initialize();
    // The JSON library's singletons come next; its settings object is the first user
    // of the logging client and makes the logger registry.
    xjsonStartup();
    // The facade's own start-up.
    BrelGlobalMsgCount.store(0);
    createLogInfo();
    createLogList();
    createbrel();
    // The thread manager, made and started at once.
    xThreadStartup();
  });
}
