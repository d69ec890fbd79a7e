#pragma once
// --ud-on-failure: a failure report executes an undefined instruction first,
// so that a debugger, an emulator or the crash report stops at the code that
// found the failure. Only test children trap: in the program itself a trap
// would end the whole run without a crash report.
#include "app_state.h"

#include <unistd.h>

// True when a failure report made here must trap.
inline bool trap_on_failure()
{
    const SharedMemory *s = app->shmem;
    if (!s || !s->settings.ud_on_failure)
        return false;
    return in_test_child();
}
