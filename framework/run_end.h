#pragma once
// How a run that cannot go on must end. The wait for a test's children, the
// runner and the main loop return it upwards without printing anything more;
// main alone ends the program by it, so that every way out of a run is
// decided in one place.
#include <cstdint>

struct [[nodiscard]] RunEnd {
    enum How : uint8_t {
        Continue,   // nothing stops the run
        Exit,       // an OS call failed and was reported: the run's cleanup, then exit(status)
        Abort,      // the run cannot go on: the run's cleanup, then _exit
        Signal,     // a signal stopped the run: the run's cleanup, then death by it
    };
    How how = Continue;
    int status = 0;     // Exit, Abort: the exit status; Signal: the signal

    static RunEnd exit_now(int status) { return { Exit, status }; }
    static RunEnd abort_run(int status) { return { Abort, status }; }
    static RunEnd by_signal(int sig) { return { Signal, sig }; }

    // True when the run must end.
    explicit operator bool() const { return how != Continue; }
};
