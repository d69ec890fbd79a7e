/*
 * Checks how much extended register state goes into a crash dump, and then the whole exchange
 * between a crashing child and its parent. The length rule runs against a scripted CPUID table.
 * The other tests fork a child that raises a signal or faults; its dump travels over the socket,
 * the parent logs it under the crashing thread and releases the slice's wait word, and the child
 * then dies of the signal or goes on. Most of them judge the result by the child's exit status,
 * the messages in the shared logs and the thread state.
 */
#include "crash_fixture.h"
#include "app_state.h"
#include "diagnostics/crash.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"
#include "time_values.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>


namespace {

// ---------------------------------------------------------------------------
// Extended-state length of the datagram

struct FakeCpu {
    // Leaf 13 is 0xd, which describes the XSAVE state. A lower value makes the fake processor one
    // without it.
    uint32_t max_leaf = 13;
    // One bit for each state component; sub-leaf 0 returns the low half in EAX and the high half
    // in EDX.
    uint64_t supported = 0;
    uint32_t enabled_size = 0;
    // Indexed by component number; the offset counts from the start of the XSAVE area.
    uint32_t size[64] = {}, offset[64] = {};
};
FakeCpu fake_cpu;
// Fills `r` in the order EAX, EBX, ECX, EDX. Unknown leaves and components that were not filled in
// read as zero.
void fake_cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4])
{
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
        r[0] = fake_cpu.max_leaf;
    } else if (leaf == 0xd && sub == 0) {
        r[0] = uint32_t(fake_cpu.supported);
        r[1] = fake_cpu.enabled_size;
        r[3] = uint32_t(fake_cpu.supported >> 32);
    } else if (leaf == 0xd && sub < 64) {
        r[0] = fake_cpu.size[sub];
        r[1] = fake_cpu.offset[sub];
    }
}

// The expected length is the end of the furthest component whose bit is set in the area's header,
// and never less than the 512 bytes of the FXSAVE part. For 0x7 that is component 2: 576 + 256 =
// 832. For 0x27 it is component 5: 1088 + 64 = 1152. For 0x40007 it is component 18: 2816 + 8192 =
// 11008, although bit 18 is missing from the supported mask. Only a null area gives 0.
TEST(ContextDump, ImageLengthRule)
{
    struct Case { uint32_t max_leaf; unsigned long uc_flags; uint64_t bv; bool null_area; size_t expected; };
    const Case cases[] = {
        { 13, 1, 0x7, true, 0 },            // no area at all
        { 13, 0, 0x7, false, 512 },         // plain FXSAVE frame
        { 12, 1, 0x7, false, 512 },         // no XSAVE leaf
        { 13, 1, 0xe7, false, 2688 },       // every supported component present: the enabled size
        { 13, 1, 0x3, false, 512 },         // only x87/SSE present
        { 13, 1, 0x7, false, 832 },         // AVX but no AVX-512 state
        { 13, 1, 0x27, false, 1152 },       // opmask is the furthest present component
        { 13, 1, 0x40007, false, 11008 },   // tile data present though not "supported" here
    };
    fake_cpu = {};
    fake_cpu.supported = 0xe7;
    fake_cpu.enabled_size = 2688;
    fake_cpu.size[2] = 256, fake_cpu.offset[2] = 576;
    fake_cpu.size[5] = 64, fake_cpu.offset[5] = 1088;
    fake_cpu.size[6] = 512, fake_cpu.offset[6] = 1152;
    fake_cpu.size[7] = 1024, fake_cpu.offset[7] = 1664;
    fake_cpu.size[18] = 8192, fake_cpu.offset[18] = 2816;
    // Holds the FXSAVE part and the header behind it, whose first 8 bytes at offset 512 are
    // XSTATE_BV. It is much shorter than some of the expected lengths, so the length has to come
    // from the header and CPUID alone.
    alignas(64) uint8_t area[1024] = {};
    for (const Case &c : cases) {
        fake_cpu.max_leaf = c.max_leaf;
        memcpy(area + 512, &c.bv, 8);
        EXPECT_EQ(context_image_length(c.null_area ? nullptr : area, c.uc_flags, fake_cpuid), c.expected)
                << "XSTATE_BV " << std::hex << c.bv;
    }
}

// ---------------------------------------------------------------------------
// The crash handshake between a test child and the parent


// The fault itself is what the test is about: the sanitizers must not
// report it first.
__attribute__((no_sanitize("address", "undefined"))) void *null_write(void *)
{
    // The number is relative to the child's slice, so a child of slice 1 reports as global thread
    // 2 + 1 = 3.
    thread_num = 1;
    *static_cast<volatile int *>(nullptr) = 1;
    return nullptr;
}

TEST_F(CrashHandshake, WorkerSegfaultIsReportedAndChildDies)
{
    // The join does not return: the worker's fault ends the whole process.
    pid_t pid = start_child(1, [] {
        pthread_t t;
        pthread_create(&t, nullptr, null_write, nullptr);
        pthread_join(t, nullptr);
    });
    // The position in the list is the slice number, so a made-up PID fills the place of slice 0.
    // Its status becomes -2 and is not checked.
    std::vector<int> pids = { 12345678, pid };
    auto status = serve(pids);
    EXPECT_EQ(status[1], 128 + SIGSEGV);

    // Slice 1's worker 1 is global thread 3.
    auto msgs = messages(3);
    const std::string *line = starting(msgs, "E> Received signal 11 (Segmentation fault) code=1 (SEGV_MAPERR), RIP = 0x");
    ASSERT_NE(line, nullptr) << testing::PrintToString(msgs);
    // Error code 6 is a write (2) from user mode (4) to a page that is not present (bit 0 clear).
    EXPECT_NE(line->find(", CR2 = (nil), trap=14 (PF), error_code = 0x6"), std::string::npos) << *line;
    EXPECT_NE(line->find("-unit-tests+0x"), std::string::npos) << *line;
    const std::string *regs = starting(msgs, "Registers:\n rax   = 0x");
    ASSERT_NE(regs, nullptr);
    EXPECT_NE(regs->find("\n flags = 0x"), std::string::npos);
    EXPECT_NE(regs->find("\n mxcsr = 0x"), std::string::npos);
    // Which of the two names is printed depends on whether the processor's dump carries AVX state.
    EXPECT_TRUE(regs->find("\n xmm15 = ") != std::string::npos || regs->find("\n ymm15 = ") != std::string::npos);
    const std::string *code = starting(msgs, "Code around RIP (0x");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->find("??"), std::string::npos) << *code;
    // The wait word belongs to the slice's main thread even when a worker crashed, while the
    // failure time is set on the worker itself.
    EXPECT_EQ(thread_state_for(~1)->thread_state, crash_wait_released);
    EXPECT_GT(thread_state_for(3)->failure_time, 0);
    EXPECT_TRUE(messages(~0).empty());
}

TEST_F(CrashHandshake, MainThreadAbortGoesToItsSlice)
{
    pid_t pid = start_child(1, [] { abort(); });
    std::vector<int> pids = { 4242424, pid };
    EXPECT_EQ(serve(pids)[1], 128 + SIGABRT);
    auto msgs = messages(~1);
    // An abort yields this single warning: no register or code message follows it.
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0], "W> Received signal 6 (Abort) - could be a software error");
    EXPECT_TRUE(messages(~0).empty());
}

TEST_F(CrashHandshake, TwoChildrenCrashTogether)
{
    // Both children run before the parent starts to serve, so their dumps can arrive in either
    // order. Each must still end up in the log of its own slice. The braces evaluate from left to
    // right, so index 0 is slice 0.
    std::vector<int> pids = {
        start_child(0, [] { raise(SIGILL); }),
        start_child(1, [] { raise(SIGFPE); }),
    };
    auto status = serve(pids);
    EXPECT_EQ(status[0], 128 + SIGILL);
    EXPECT_EQ(status[1], 128 + SIGFPE);
    ASSERT_FALSE(messages(~0).empty());
    EXPECT_EQ(messages(~0)[0].substr(0, 25), "E> Received signal 4 (Ill");
    ASSERT_FALSE(messages(~1).empty());
    EXPECT_EQ(messages(~1)[0].substr(0, 25), "E> Received signal 8 (Flo");
}

TEST_F(CrashHandshake, PlainKillReturnsAfterTheReport)
{
    // A SIGSEGV from kill() is not repeated: the child reports it and goes on.
    pid_t pid = start_child(0, [] {
        kill(getpid(), SIGSEGV);
        _exit(42);
    });
    std::vector<int> pids = { pid };
    EXPECT_EQ(serve(pids)[0], 42);
    EXPECT_NE(starting(messages(~0), "E> Received signal 11 (Segmentation fault) code=0 (SI_USER), RIP = "), nullptr);
}

TEST_F(CrashHandshake, UnknownSenderIsNotReleased)
{
    pid_t pid = start_child(0, [] { raise(SIGSEGV); });
    // A list with a PID that is not the child's, so the sender cannot be matched.
    std::vector<int> others = { pid + 100000 };
    // Serve with a list that lacks the child until its dump was seen.
    for (int i = 0; i < 6000 && messages(~0).empty(); ++i) {
        struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
        if (poll(&pfd, 1, 10) > 0)
            receive_context_dumps(others.data(), others.size());
    }
    auto msgs = messages(~0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], format_string("W> Received a context dump from PID %d that doesn't seem to match any "
                                     "child slice", pid));
    // waitpid returns 0 for a child that exists and has not ended, so this also shows that the
    // signal has not killed it.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the child still waits";
    EXPECT_EQ(thread_state_for(~0)->thread_state, crash_wait_pending);
    // Nobody will release this child, so the test has to end and reap it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(CrashHandshake, SenderInTheChildsGroupIsMatched)
{
    // A wrapper that does not exec: the crashing process is its child, in
    // the group the wrapper leads.
    pid_t wrapper = fork();
    if (wrapper == 0) {
        // Makes the wrapper the leader of a new group, which the child forked next inherits. The
        // child's group ID is then the wrapper's PID, the only one in the parent's list.
        setsid();
        pid_t pid = start_child(0, [] { raise(SIGSEGV); });
        int st = 0;
        waitpid(pid, &st, 0);
        // The parent can wait only for the wrapper, so the wrapper passes on the signal in the
        // same 128 + n form.
        _exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1);
    }
    std::vector<int> pids = { wrapper };
    EXPECT_EQ(serve(pids)[0], 128 + SIGSEGV);
    auto msgs = messages(~0);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].substr(0, 26), "E> Received signal 11 (Seg") << testing::PrintToString(msgs);
    EXPECT_EQ(thread_state_for(~0)->thread_state, crash_wait_released);
}

TEST_F(CrashHandshake, CrashedChildEndsWhenItsParentIsGone)
{
    // The parent dies while the child waits for its answer; a helper that
    // adopts orphans sees how the child ends.
    pid_t helper = fork();
    if (helper == 0) {
        // Without this the orphan would go to init or another reaper, and the helper could not
        // wait for it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_t middle = fork();
        if (middle == 0) {
            start_child(0, [] { raise(SIGSEGV); });
            // Leave once the child waits: its dump is in the queue.
            struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
            // Polling does not take the dump out of the queue, so the child gets no answer before
            // this process leaves.
            poll(&pfd, 1, 30000);
            _exit(0);
        }
        // Once the middle process is reaped, the orphan already belongs to the helper and is its
        // only child, so wait() below can return nothing else.
        waitpid(middle, nullptr, 0);
        int st = 0;
        // If the child never ends, SIGALRM kills the helper, and the check for a normal exit fails
        // instead of the test hanging.
        alarm(30);
        pid_t r = wait(&st);
        _exit(r > 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV ? 0 : 1);
    }
    int st = 0;
    waitpid(helper, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(CrashHandshake, NoWaitWhenTheDumpCannotBeSent)
{
    // Closed before the fork, so neither process holds the receiving end and the child's send must
    // fail.
    close(app->shmem->context_dump_rx_fd);
    pid_t pid = start_child(0, [] { raise(SIGSEGV); });
    int st = 0;
    // Nothing serves the child: it must end on its own.
    for (int i = 0; i < 6000 && waitpid(pid, &st, WNOHANG) == 0; ++i)
        usleep(10000);
    // Returns 0 only if the child is still running. If the loop has already reaped it, the call
    // fails with -1 and `st` keeps the status.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the child waited for an answer that could not come";
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
    // A negative receiver makes teardown skip the pair, so the sending end is closed here by hand.
    app->shmem->context_dump_rx_fd = -1;
    close(app->shmem->context_dump_tx_fd);
}

TEST_F(CrashHandshake, IgnoredMachineCheckIsASkip)
{
    // The kernel lets a process queue a fault code only to itself, from
    // its main thread.
    app->ignore_mce_errors = true;
    pid_t pid = start_child(0, [] {
        siginfo_t si = {};
        si.si_signo = SIGBUS;
        si.si_code = BUS_MCEERR_AO;
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &si);
    });
    std::vector<int> pids = { pid };
    // Had the body simply returned, start_child would have ended with 0, so 255 comes from the
    // handling of the signal.
    EXPECT_EQ(serve(pids)[0], 255);
    EXPECT_EQ(thread_state_for(~0)->thread_state, thread_skipped);
    EXPECT_NE(starting(messages(~0), "W> MCE was delivered to or is related to this thread"), nullptr);
    EXPECT_NE(thread_find_skip_record(~0).find("Caught signal SIGBUS for MCE Error (Action Optional)"),
              std::string::npos) << thread_find_skip_record(~0);

    // Without the option the same signal is an ordinary crash.
    app->ignore_mce_errors = false;
    // Clears the skip and the messages of the first child, since both runs use the main thread of
    // slice 0.
    reset_slice_record(app->main_thread_data);
    truncate_thread_log(app->main_thread_data);
    pid = start_child(0, [] {
        siginfo_t si = {};
        si.si_signo = SIGBUS;
        si.si_code = BUS_MCEERR_AR;
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &si);
        _exit(3);
    });
    pids = { pid };
    // The body reaches its _exit(3) only if the handler returns, so a queued signal is reported
    // without ending the child.
    EXPECT_EQ(serve(pids)[0], 3);
    EXPECT_NE(starting(messages(~0), "E> Received signal 7 (Bus error) code=4 (BUS_MCEERR_AR)"), nullptr)
            << testing::PrintToString(messages(~0));
}

TEST_F(CrashHandshake, HeaderOnlyForAttachAction)
{
    // A child of the attach action sends the bare header; here the parent
    // reads it as a context dump so that its length can be seen.
    pid_t pid = start_child(0, [] {
        // Changed after the fork, so the parent keeps its own action.
        on_crash_action = crash_gdb;
        raise(SIGSEGV);
    });
    struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
    ASSERT_EQ(poll(&pfd, 1, 60000), 1);
    char buffer[512];
    // One recv takes one datagram and returns its length, so any register data after the header
    // would show as a larger count.
    ssize_t n = recv(app->shmem->context_dump_rx_fd, buffer, sizeof(buffer), 0);
    EXPECT_EQ(n, ssize_t(sizeof(ContextDumpHeader)));
    ContextDumpHeader h;
    memcpy(&h, buffer, sizeof(h));
    EXPECT_EQ(h.pid, pid);
    EXPECT_EQ(h.signal_number, SIGSEGV);
    // raise() signals the thread directly, which gives SI_TKILL where kill() would give SI_USER.
    EXPECT_EQ(h.signal_code, SI_TKILL);
    EXPECT_EQ(h.thread_number, -1);
    *crash_wait_word_for_slice(0) = crash_wait_released;
    syscall(SYS_futex, crash_wait_word_for_slice(0), 1 /* FUTEX_WAKE */, 1, nullptr, nullptr, 0);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
}

} // namespace

// Global and unmangled, so that the program's dynamic symbols name it.
extern "C" void *crash_test_fault_with_known_registers(void *)
{
    // Worker 0 of slice 0, so the report is read from global thread 0.
    thread_num = 0;
    // Loads values the report can be checked against, then stores through a zero rax to fault at a
    // known instruction. The r12 value needs more than 32 bits; the r13 value is small.
    asm volatile("mov $0x5a5a5a5a5a5a, %%r12\n\t"
                 "mov $0x123, %%r13\n\t"
                 "xor %%eax, %%eax\n\t"
                 "movl $1, (%%rax)\n\t"
                 ::: "r12", "r13", "rax", "memory");
    return nullptr;
}

namespace {

TEST_F(CrashHandshake, ReportCarriesTheFaultingRegistersAndCode)
{
    pid_t pid = start_child(0, [] {
        pthread_t t;
        pthread_create(&t, nullptr, crash_test_fault_with_known_registers, nullptr);
        pthread_join(t, nullptr);
    });
    std::vector<int> pids = { pid };
    EXPECT_EQ(serve(pids)[0], 128 + SIGSEGV);
    auto msgs = messages(0);
    const std::string *regs = starting(msgs, "Registers:\n");
    ASSERT_NE(regs, nullptr) << testing::PrintToString(msgs);
    auto lines = lines_of(*regs);
    ASSERT_GE(lines.size(), 19u);
    EXPECT_EQ(lines[1], " rax   = 0x0000000000000000 (0)");
    EXPECT_EQ(lines[13], " r12   = 0x00005a5a5a5a5a5a");
    EXPECT_EQ(lines[14], " r13   = 0x0000000000000123 (291)");
    EXPECT_EQ(lines[17].substr(0, 9), " rip   = ");
    EXPECT_NE(lines[17].find("<crash_test_fault_with_known_registers+0x"), std::string::npos)
            << lines[17];
    const std::string *code = starting(msgs, "Code around RIP");
    ASSERT_NE(code, nullptr);
    auto code_lines = lines_of(*code);
    ASSERT_EQ(code_lines.size(), 3u);
    // The second row starts at RIP: movl $1, (%rax).
    EXPECT_EQ(code_lines[2].substr(code_lines[2].find(':') + 1, 18), " c7 00 01 00 00 00") << *code;
}

void breakpoint_then_exit()
{
    // The saved RIP already points behind the one-byte int3, so execution goes on with the next
    // line when the handler returns.
    asm volatile("int3");
    _exit(5);       // the trap is not repeated once the report is done
}

void divide_by_zero()
{
    // Divides edx:eax = 1 by ecx = 0, which raises the divide error.
    asm volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\txor %%ecx, %%ecx\n\tdiv %%ecx" ::: "eax", "ecx", "edx");
}

void touch_past_end_of_file()
{
    // Mapping an empty file succeeds; the access to a page wholly past its end raises SIGBUS. The
    // processor still sees a page fault, hence trap 14 in the expected line.
    int fd = memfd_create("", 0);
    auto *p = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[0] = 1;       // the file is empty
}

TEST_F(CrashHandshake, HardwareFaults)
{
    struct Case { void (*body)(); int status; const char *line; };
    const Case cases[] = {
        { breakpoint_then_exit, 5, "E> Received signal 5 (Trace/breakpoint trap) code=128 (SI_KERNEL), RIP = " },
        { divide_by_zero, 128 + SIGFPE, "E> Received signal 8 (Floating point exception) code=1 (FPE_INTDIV), "
                                        "RIP = " },
        { touch_past_end_of_file, 128 + SIGBUS, "E> Received signal 7 (Bus error) code=2 (BUS_ADRERR), RIP = " },
    };
    // In the same order as `cases`; the loop uses one index for both.
    const char *traps[] = { ", trap=3 (BP)", ", trap=0 (DE)", ", trap=14 (PF)" };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        // All cases use slice 0, so the previous report is removed before the next child is
        // forked.
        reset_slice_record(app->main_thread_data);
        truncate_thread_log(app->main_thread_data);
        auto body = c.body;
        std::vector<int> pids = { start_child(0, [body] { body(); }) };
        EXPECT_EQ(serve(pids)[0], c.status) << c.line;
        auto msgs = messages(~0);
        const std::string *line = starting(msgs, c.line);
        ASSERT_NE(line, nullptr) << testing::PrintToString(msgs);
        EXPECT_NE(line->find(traps[i]), std::string::npos) << *line;
        EXPECT_NE(starting(msgs, "Registers:\n"), nullptr);
        EXPECT_NE(starting(msgs, "Code around RIP"), nullptr);
    }
}

} // namespace
