/*
 * Provides the main function of the unit-test program and makes tests answer for what they leave
 * behind. An environment sets up app before the first test; a listener takes a text snapshot of
 * the process before each test and another after it, and fails the test for entries that went,
 * changed or appeared. The snapshot maps a readable name to a value, so one more thing to watch
 * needs just one more entry.
 */
#include "app_state.h"
#include "platform/probes.h"
#include "process_setup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char **environ;

// Every unit test starts with a fresh process state.
class FreshAppState : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!app)
            app = new ApplicationState;
        thread_num = -1;
    }
};

static auto *const fresh_env = ::testing::AddGlobalTestEnvironment(new FreshAppState);

namespace {

// What one test could leave behind for the next when the whole program runs
// as one process: each is compared after the test with what it was before,
// and a difference fails that test, naming what changed.
std::map<std::string, std::string> process_state()
{
    std::map<std::string, std::string> s;
    auto bytes = [](const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); };
    // The kernel fills only its own part of a signal set.
    auto members = [](const sigset_t &set) {
        // Gives the set as text, such as "2 15 " for SIGINT and SIGTERM, so that sets compare by
        // their members and can be shown in a failure.
        std::string m;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&set, sig) == 1)
                m += std::to_string(sig) + " ";
        return m;
    };

    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa = {};
        // The first two cannot be changed, and sigaction refuses the signals that the C library
        // reserves for its own use.
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0)
            continue;
        // The C library adds its restorer to every action it sets (system()
        // puts SIGINT's back that way); that changes nothing.
        int flags = sa.sa_flags & ~0x04000000;
        s["disposition of signal " + std::to_string(sig)] =
            bytes(&sa.sa_handler, sizeof(sa.sa_handler)) + bytes(&flags, sizeof(flags)) + members(sa.sa_mask);
    }
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    s["signal mask"] = members(mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    s["pending signals"] = members(pending);
    RecordedSignal r = last_signal();
    s["recorded signals"] = std::to_string(r.signal) + "/" + std::to_string(r.count)
        + (signal_pending_action() ? " not acted on" : "");

    for (int fd : list_open_descriptors()) {
        char link[64], target[512] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        // The target tells apart what is behind a number: a descriptor closed and opened again on
        // another file counts as a change. readlink adds no terminator, hence the zeroed array and
        // the size less one.
        if (readlink(link, target, sizeof(target) - 1) < 0)
            strcpy(target, "?");
        s["descriptor " + std::to_string(fd)] = target;
    }

    // Threads and child processes (live or unreaped) of this process.
    int threads = 0;
    std::string children;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *de = readdir(d)) {
            if (de->d_name[0] == '.')
                continue;
            ++threads;
            // The kernel lists children per thread, so all threads are visited.
            std::ifstream f(std::string("/proc/self/task/") + de->d_name + "/children");
            std::string pid;
            while (f >> pid)
                children += pid + " ";
        }
        closedir(d);
    }
    s["thread count"] = std::to_string(threads);
    s["child processes"] = children;

    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        env.emplace_back(*e);
    // The order in environ does not count as a change. Sorting also settles which value a repeated
    // name ends up with: the last in order.
    std::sort(env.begin(), env.end());
    for (const std::string &e : env)
        s["environment " + e.substr(0, e.find('='))] = e;

    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof(cwd)))
        strcpy(cwd, "?");
    s["working directory"] = cwd;
    // umask can be read only by setting it, so it is put back at once.
    mode_t um = umask(0);
    umask(um);
    s["umask"] = std::to_string(um);
    for (int res : { RLIMIT_NOFILE, RLIMIT_STACK, RLIMIT_CORE, RLIMIT_AS, RLIMIT_NPROC, RLIMIT_FSIZE }) {
        struct rlimit rl = {};
        getrlimit(res, &rl);
        s["resource limit " + std::to_string(res)] = std::to_string(rl.rlim_cur) + "/" + std::to_string(rl.rlim_max);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    s["CPU affinity"] = bytes(&cpus, sizeof(cpus));
    int v = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &v);
    s["child subreaper"] = std::to_string(v);
    v = 0;
    prctl(PR_GET_PDEATHSIG, &v);
    s["parent-death signal"] = std::to_string(v);
    s["dumpable"] = std::to_string(prctl(PR_GET_DUMPABLE));
    s["process group and session"] = std::to_string(getpgrp()) + "/" + std::to_string(getsid(0));
    // An unarmed timer gives 0.0. One left running has time remaining, and so shows up as a
    // change.
    struct itimerval it = {};
    getitimer(ITIMER_REAL, &it);
    s["interval timer"] = std::to_string(it.it_value.tv_sec) + "." + std::to_string(it.it_value.tv_usec);
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st = {};
        fstat(fd, &st);
        s["standard stream " + std::to_string(fd)] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    return s;
}

class ProcessStateCheck : public ::testing::EmptyTestEventListener {
    std::map<std::string, std::string> before;

    // Values with raw bytes, such as a signal's disposition, are reported by name without their
    // contents. An empty value counts as readable, so a child process left behind is shown with
    // its number after the arrow.
    static bool readable(const std::string &v)
    {
        return std::all_of(v.begin(), v.end(), [](char c) { return c >= ' ' && c <= '~'; });
    }

    // gtest calls this before it builds the fixture and calls OnTestEnd after destroying it, so
    // what SetUp opens and TearDown closes is not reported.
    void OnTestStart(const ::testing::TestInfo &) override { before = process_state(); }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::map<std::string, std::string> after = process_state();
        std::string changed;
        for (const auto &[what, value] : before) {
            auto it = after.find(what);
            if (it == after.end())
                changed += "\n  " + what + " is gone";
            else if (it->second != value)
                changed += "\n  " + what + " changed" + (readable(value) && readable(it->second)
                    ? ": " + value + " -> " + it->second : "");
        }
        for (const auto &[what, value] : after)
            if (!before.count(what))
                changed += "\n  " + what + " is new: " + value;
        // End events reach listeners in reverse order, so this one, appended after the default
        // printer, adds its failure before the result is printed.
        if (!changed.empty())
            ADD_FAILURE() << "the test left the process changed for the tests after it:" << changed;
    }
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // What the program opens once and keeps for its life is open before the
    // first test, whichever test would have been first to need it.
    int here = 0;
    // The result is not needed. Without the call, the first test to use this function would be
    // blamed for what it keeps open.
    virt_to_phys(&here);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return RUN_ALL_TESTS();
}
