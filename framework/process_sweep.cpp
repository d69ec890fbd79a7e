/*
 * Finds and kills whatever is still running below this process, working from the parent links in
 * /proc. The table is read one process at a time and is no atomic snapshot, so kill_descendants
 * repeats reading, killing and reaping until nothing is left or its time is up.
 */
#include "process_sweep.h"
#include "owned_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>

static bool read_stat(pid_t pid, ProcessEntry &e)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    fd.reset();
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name may hold anything, ')' too: the fields follow its last ')'.
    char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2])
        return false;
    // For "42 (a) b) S 7", the last ')' puts 'S' at p[2], and strtol skips the blank after it and
    // reads parent 7.
    char state = p[2];
    long ppid = strtol(p + 3, nullptr, 10);
    e = { pid, pid_t(ppid), state == 'Z' || state == 'X' };
    return true;
}

std::vector<ProcessEntry> read_process_table()
{
    std::vector<ProcessEntry> table;
    DIR *d = opendir("/proc");
    if (!d)
        return table;
    while (struct dirent *de = readdir(d)) {
        char *end;
        long pid = strtol(de->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        ProcessEntry e;
        if (read_stat(pid_t(pid), e))
            table.push_back(e);
    }
    closedir(d);
    return table;
}

std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry> &table)
{
    std::unordered_multimap<pid_t, const ProcessEntry *> children;
    for (const ProcessEntry &e : table)
        if (e.pid != e.ppid)
            children.emplace(e.ppid, &e);
    std::vector<ProcessEntry> found;
    std::vector<pid_t> todo = { root };
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto range = children.equal_range(p);
        for (auto it = range.first; it != range.second; ++it) {
            // While the table lists each pid once, every entry has a single parent, so a loop can
            // be reached only through root; skipping root ends the walk.
            if (it->second->pid == root)
                continue;
            found.push_back(*it->second);
            todo.push_back(it->second->pid);
        }
    }
    return found;
}

int kill_descendants(int patience_ms)
{
    pid_t self = getpid();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        std::vector<ProcessEntry> below = descendants_of(self, read_process_table());
        int alive = 0;
        for (const ProcessEntry &e : below) {
            // A zombie leader may still have live threads.
            kill(e.pid, SIGKILL);
            if (!e.zombie)
                ++alive;
            else if (e.ppid == self)
                waitpid(e.pid, nullptr, WNOHANG);
            // A zombie a descendant holds comes back to us once that one is gone.
        }
        if (below.empty())
            return 0;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
        int64_t spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Checked after a round, so even a patience of 0 kills once. The result can be 0 here
        // while zombies remain, as only live processes are counted.
        if (spent_ms >= patience_ms)
            return alive;
        struct timespec pause = { 0, 5'000'000 };
        nanosleep(&pause, nullptr);
    }
}

void reap_stray_children()
{
    // Stops at 0, when children exist but none has ended, and at -1, when there are none.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
