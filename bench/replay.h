#pragma once
// What the standalone benches share: the replayed runs' plan (CPUs and each
// worker's loop count per run, as the rate scripts wrote them) and the timed
// replay, in one long-lived process or with a child per run.
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace replay {

inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline void pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// "3,4,5" and a file of one line per run, one loop count per worker.
struct Plan {
    std::vector<int> cpus;
    std::vector<std::vector<long>> runs;
};

inline Plan read_plan(const char *cpu_list, const char *runs_path)
{
    Plan plan;
    std::stringstream cpus(cpu_list);
    for (std::string item; std::getline(cpus, item, ',');)
        plan.cpus.push_back(std::stoi(item));
    std::ifstream runs_file(runs_path);
    for (std::string line; std::getline(runs_file, line);) {
        std::stringstream fields(line);
        plan.runs.emplace_back();
        for (long n; fields >> n;)
            plan.runs.back().push_back(n);
    }
    return plan;
}

// Runs every run of the plan ("child": each in a child of its own, as
// velmora's fork mode does) and sets *total to the time they took. False when
// a child failed.
template <typename OneRun> bool time_runs(const std::string &mode, const Plan &plan, OneRun one_run, double *total)
{
    *total = 0;
    for (const std::vector<long> &loops : plan.runs) {
        double start = now_s();
        if (mode == "child") {
            pid_t pid = fork();
            if (pid == 0) {
                one_run(loops);
                _exit(0);
            }
            int status;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
                return false;
        } else {
            one_run(loops);
        }
        *total += now_s() - start;
    }
    return true;
}

} // namespace replay
