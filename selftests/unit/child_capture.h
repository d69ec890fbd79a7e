#pragma once
// Runs a function in a forked child (fresh getopt state; it may exit),
// capturing its standard output, standard error and a text it returns.
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string extra;
};

inline std::string read_whole(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline ChildResult run_in_child(const std::function<int(std::string &extra)> &fn)
{
    FILE *o = tmpfile(), *e = tmpfile(), *x = tmpfile();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(o), STDOUT_FILENO);
        dup2(fileno(e), STDERR_FILENO);
        static char name[] = "velmora";
        program_invocation_name = name;
        std::string extra;
        int r = fn(extra);
        fflush(stdout);
        fflush(stderr);
        if (write(fileno(x), extra.data(), extra.size()) < 0)
            _exit(250);
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ChildResult res;
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    res.out = read_whole(o);
    res.err = read_whole(e);
    res.extra = read_whole(x);
    return res;
}
