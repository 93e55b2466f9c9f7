#include "libb1.h"

#include <mutex>

#include "libloginfo.h"
#include "liblogtest.h"
#include "x.CloudLogging.h"

void b1_startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    CloudLog::Initialize();
    createLogList();
    BrelGlobalMsgCount.store(0);
    createLogInfo();
    createLogList();
    createbrel();
  });
}
