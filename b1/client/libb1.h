// Start-up of the logging client: brings its globals into being, once, in this order:
//   1. CloudLog's start values (level Warning, the broker on the local machine at port
//      7337, service "Default");
//   2. the JSON library's singletons (`xjsonStartup`), whose settings object is the
//      first user of the logging client: it makes the per-class logger registry and
//      loads the logger settings ("brel/brel.json" beside the executable);
//   3. the facade's own start-up: the global message count reset to 0, the device
//      information object `logInfo`, the main logger `brel` (`flog`);
//   4. the thread manager `TM()`, made and started.
// Called from `main` (and from tests) before anything logs; later calls do nothing.
#pragma once

void b1_startup();
