// Coverage builds only (ORVANE_COVERAGE, ./dev coverage): each module exports
// orvane_gcov_dump(), which writes the module's gcov counters out. A process
// normally writes them when it exits; a forked child that ends with os._exit
// never gets there, so the coverage run calls this first (tools/gcov_hook.py).
#pragma once

#ifdef ORVANE_COVERAGE
extern "C" void __gcov_dump(void);

extern "C" __attribute__((visibility("default"), weak)) void orvane_gcov_dump(void) { __gcov_dump(); }
#endif
