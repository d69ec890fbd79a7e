#pragma once
// Runs a function in this process with its standard output and standard
// error sent to files and program_invocation_name set to "velmora": for the
// functions that print a message and return a status.
#include "child_capture.h"
#include "owned_fd.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

struct CapturedRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline CapturedRun capture_output(const std::function<int()> &fn)
{
    FILE *o = tmpfile(), *e = tmpfile();
    fflush(stdout);
    fflush(stderr);
    OwnedFd saved_out(dup(STDOUT_FILENO)), saved_err(dup(STDERR_FILENO));
    dup2(fileno(o), STDOUT_FILENO);
    dup2(fileno(e), STDERR_FILENO);
    char *saved_name = program_invocation_name;
    static char name[] = "velmora";
    program_invocation_name = name;

    CapturedRun r;
    r.status = fn();

    program_invocation_name = saved_name;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), STDOUT_FILENO);
    dup2(saved_err.get(), STDERR_FILENO);
    r.out = read_whole(o);
    r.err = read_whole(e);
    return r;
}
