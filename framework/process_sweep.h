#pragma once
// The end of a run: no process it started may live on after it.
#include <sys/types.h>

#include <vector>

struct ProcessEntry {
    pid_t pid;
    pid_t ppid;
    bool zombie;
};

// Every process below `root` in the parent links of `table`.
std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry> &table);
// The processes of the system as /proc lists them.
std::vector<ProcessEntry> read_process_table();
// Kills every descendant of this process and reaps those that become its
// own children, for at most `patience_ms`. Returns how many were still
// alive at the end.
int kill_descendants(int patience_ms);
// Reaps the ended children nothing waits for: orphans that came back to
// this process. Only when every test child has been reaped.
void reap_stray_children();
