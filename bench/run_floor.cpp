// The least a forked test run can cost here, with no framework: per run, a
// child is forked with a pidfd; it starts one thread per CPU in order on
// stacks mapped once before the first fork, each thread pins itself to its
// CPU and ends; the child joins them and exits, and the parent waits on the
// pidfd and reaps it. What velmora spends on top of this is its own.
//
// Usage: run_floor RUNS CPU...   prints the median and the mean ms per run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: run_floor RUNS CPU...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    for (int i = 2; i < argc; ++i)
        cpus.push_back(atoi(argv[i]));
    size_t n = cpus.size();
    void *p = mmap(nullptr, n * stride + (8 << 10), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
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
        if (pid == 0)
            child_run(static_cast<char *>(p));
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
