// The least a forked test run can cost here, with no framework: per run, a
// child is forked with a pidfd; it starts one thread per CPU in order on
// stacks mapped once before the first fork, each thread pins itself to its
// CPU and ends; the child joins them and exits, and the parent waits on the
// pidfd and reaps it. With --exec, the child first executes this program
// again, which maps its own stacks before it starts the threads. What
// velmora spends on top of this is its own.
//
// Usage: run_floor [--exec] RUNS CPU...   prints the median and the mean
// ms per run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr size_t stack_size = 8 << 20;
static constexpr size_t stride = stack_size + (8 << 10);

static std::vector<int> cpus;

static double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void *worker(void *arg)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[reinterpret_cast<intptr_t>(arg)], &set);
    sched_setaffinity(0, sizeof set, &set);
    return nullptr;
}

static void child_run(char *stacks)
{
    size_t n = cpus.size();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::vector<pthread_t> threads(n);
    for (size_t k = 0; k < n; ++k) {
        pthread_attr_setstack(&attr, stacks + (n - k) * stride - stack_size, stack_size);
        if (pthread_create(&threads[k], &attr, worker, reinterpret_cast<void *>(intptr_t(k))) != 0)
            _exit(1);
    }
    for (size_t k = 0; k < n; ++k)
        pthread_join(threads[k], nullptr);
    _exit(0);
}

static char *map_stacks(size_t n)
{
    void *p = mmap(nullptr, n * stride + (8 << 10), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

int main(int argc, char **argv)
{
    bool exec_child = argc > 1 && strcmp(argv[1], "--child") == 0;
    bool exec_mode = argc > 1 && strcmp(argv[1], "--exec") == 0;
    int arg0 = exec_child || exec_mode ? 2 : 1;
    if (argc < arg0 + 2 && !exec_child) {
        fprintf(stderr, "usage: run_floor [--exec] RUNS CPU...\n");
        return 2;
    }
    for (int i = arg0 + (exec_child ? 0 : 1); i < argc; ++i)
        cpus.push_back(atoi(argv[i]));
    size_t n = cpus.size();
    if (exec_child) {
        char *stacks = map_stacks(n);
        if (!stacks)
            return 1;
        child_run(stacks);
    }
    int runs = atoi(argv[arg0]);
    if (runs < 1) {
        fprintf(stderr, "run_floor: RUNS must be at least 1\n");
        return 2;
    }
    std::vector<char *> child_argv = { argv[0], const_cast<char *>("--child") };
    for (int i = arg0 + 1; i < argc; ++i)
        child_argv.push_back(argv[i]);
    child_argv.push_back(nullptr);
    char *p = exec_mode ? nullptr : map_stacks(n);
    if (!exec_mode && !p)
        return 1;
    std::vector<double> times;
    double first = 0;
    for (int r = 0; r <= runs; ++r) {
        double t0 = now_ms();
        if (r == 1)
            first = t0;
        int pidfd = -1;
        long pid = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr);
        if (pid < 0)
            return 1;
        if (pid == 0) {
            if (exec_mode) {
                execv("/proc/self/exe", child_argv.data());
                _exit(1);
            }
            child_run(p);
        }
        pollfd pfd = { pidfd, POLLIN, 0 };
        poll(&pfd, 1, -1);
        siginfo_t si;
        waitid(P_PIDFD, unsigned(pidfd), &si, WEXITED);
        close(pidfd);
        if (si.si_status != 0)
            return 1;
        if (r > 0)     // the first run faults in what every later one reuses
            times.push_back(now_ms() - t0);
    }
    double mean = (now_ms() - first) / runs;
    std::sort(times.begin(), times.end());
    printf("%.4f %.4f\n", times[times.size() / 2], mean);
    return 0;
}
