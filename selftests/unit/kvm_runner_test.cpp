// The KVM runner on this machine's /dev/kvm, with small guest payloads and
// test descriptors of its own (outside the registry). The KVM calls of the
// framework pass through __wrap_ioctl (this binary links with
// --wrap=ioctl), so a test can make one of them answer as another kernel
// would.
#include "platform/kvm.h"
#include "platform/kvm_dump.h"
#include "platform/kvm_group.h"
#include "platform/kvm_runner.h"
#include "test_api.h"
#include "test_run_fixture.h"
#include "time_values.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

using IoctlHook = bool (*)(int fd, unsigned long request, void *arg, int *result);
// Null lets calls through to the kernel. It is atomic because the test thread stores it while
// worker threads may be inside __wrap_ioctl.
static std::atomic<IoctlHook> ioctl_hook;

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
// A hook that returns true answers the call: its *result becomes the return value and the errno it
// set stays for the caller. When it returns false, *result is ignored and the real call is made,
// so a hook may fill in *result before it decides.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // The third argument is read as a pointer even for requests that pass an integer, so hooks
    // compare such integers after a cast to void *.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int result;
    if (IoctlHook hook = ioctl_hook.load(); hook && hook(fd, request, arg, &result))
        return result;
    return __real_ioctl(fd, request, arg);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Clearing eax gives exit code 0, which the runner takes as success and passes on to the halt
// handler.
const Bytes halt64 = { 0x31, 0xc0, 0xf4 };                     // xor eax,eax; hlt
const Bytes exit5_64 = { 0x31, 0xc0, 0xb0, 0x05, 0xf4 };       // xor eax,eax; mov al,5; hlt
const Bytes out64 = { 0xb0, 0x41, 0x66, 0xba, 0xf8, 0x03, 0xee, 0x31, 0xc0, 0xf4 };  // out 0x3f8,al
// The test expects exit reason 8 for this, KVM_EXIT_SHUTDOWN, which is how a triple fault reaches
// user space.
const Bytes ud2_64 = { 0x0f, 0x0b };
const Bytes push64 = { 0x50, 0x58, 0x31, 0xc0, 0xf4 };        // push rax; pop rax (stack at the top)
// If the guest is resumed after the first hlt, it goes on to halt with 7. Without a resume it
// counts as a plain success.
const Bytes halt_twice64 = { 0x31, 0xc0, 0xf4, 0xb8, 0x07, 0x00, 0x00, 0x00, 0xf4 };  // hlt; mov eax,7; hlt
// These are the same bytes as halt64. In 16-bit code they clear ax instead of eax.
const Bytes halt16 = { 0x31, 0xc0, 0xf4 };
// This is mov ax,5; hlt. Its four bytes put the instruction pointer at 0x1004 after the hlt, since
// real-mode code is loaded at 0x1000.
const Bytes exit5_16 = { 0xb8, 0x05, 0x00, 0xf4 };

constexpr uint64_t MiB = 1 << 20;

// Read and write access is tried for real, so a missing device and missing permission both lead to
// a skipped test instead of a failed one.
bool kvm_usable()
{
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::string read_text(const char *path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Descriptors and mappings of VMs and vCPUs this process still holds.
std::vector<std::string> kvm_leftovers()
{
    std::vector<std::string> found;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            // readlink writes no terminating zero. The cleared buffer and the size reduced by one
            // keep the string terminated.
            char link[256] = {};
            std::string path = std::string("/proc/self/fd/") + e->d_name;
            // VM and vCPU descriptors are anonymous inodes with links such as "anon_inode:kvm-vm".
            // The device's own link, "/dev/kvm", has no "kvm-" in it, so an open device does not
            // count as a leftover.
            if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 && strstr(link, "kvm-"))
                found.push_back(link);
        }
        closedir(d);
    }
    std::string maps = read_text("/proc/self/maps");
    // A vCPU's mapped run area is listed under the name of its descriptor. The mapping can outlive
    // the closed descriptor, so it is looked for separately.
    if (maps.find("kvm-vcpu") != std::string::npos)
        found.push_back("kvm-vcpu mapping");
    return found;
}

// Tells whether a mapping starts exactly at the address, by comparing the beginning of each line
// of the maps file. An address inside a mapping gives false.
bool mapped(const void *address)
{
    char start[32];
    // The dash belongs to the pattern: without it a shorter address would also match a longer one
    // that begins with the same digits.
    snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(address));
    std::string maps = read_text("/proc/self/maps");
    for (size_t at = 0; at < maps.size();) {
        if (maps.compare(at, strlen(start), start) == 0)
            return true;
        at = maps.find('\n', at);
        // After the last newline npos is kept, which is not below maps.size() and so ends the
        // loop.
        at = at == std::string::npos ? at : at + 1;
    }
    return false;
}

// What the handlers saw, per worker.
struct Seen {
    // The counters are plain integers because each worker writes to its own slot and the tests
    // read them after run_here() has returned.
    int setups = 0;
    int halts = 0;
    // Counts the fresh guest memories met at a halt, not the calls that create a VM. A VM that
    // never reaches the halt handler is missing here.
    int vms = 0;
    int exits = 0;
    uint32_t ram_size = 0;
    // Kept for its address: after the run the memory should be unmapped, so it must not be read
    // through this pointer.
    void *ram = nullptr;
    uint64_t pd[8] = {};
};
// Indexed by the worker number the handlers receive, so a test can use at most eight workers.
Seen seen[8];

// Everything one test configures. The configuration points into `payload`, so both have to live
// until the run is over.
struct KvmFixtureTest {
    TestDescriptor descriptor = {};
    KvmConfig config = {};
    Bytes payload;
    // Makes the getter return null, to play a test whose configuration getter has nothing to give.
    bool null_config = false;
};
// The configuration getter is a plain function that gets nothing but the descriptor, so it finds
// the current fixture through this pointer. SetUp() sets it before anything can call the getter.
KvmFixtureTest *active;

KvmConfig *fixture_config(TestDescriptor *)
{
    return active->null_config ? nullptr : &active->config;
}

// The result 0 lets the run go on. Other handlers in these tests return -255 to have the worker
// skipped.
int count_setup(KvmContext *, TestDescriptor *, int cpu)
{
    ++seen[cpu].setups;
    return 0;
}

// A new VM has fresh memory: the mark left below the scratch area is gone.
int count_halt(KvmContext *context, TestDescriptor *, int cpu)
{
    Seen &s = seen[cpu];
    ++s.halts;
    // This is 4 KiB below the 4 MiB line from which memory is cleared before every start. The mark
    // therefore survives restarts on the same VM and disappears with the VM.
    auto *mark = static_cast<uint8_t *>(context->ram) + 0x3ff000;
    // Real-mode memory may be as small as 8 KiB, far less than 0x3ff000. Offset 0x100 lies below
    // the code at 0x1000, so the mark does not overwrite the payload.
    if (context->config->vcpu_mode == kvm_mode_real16)
        mark = static_cast<uint8_t *>(context->ram) + 0x100;
    if (*mark != 0xa5) {
        ++s.vms;
        *mark = 0xa5;
    }
    s.ram = context->ram;
    s.ram_size = context->ram_size;
    // The page directory belongs to prot64 mode. It has to be copied now, because the guest memory
    // is gone by the time the test looks at it.
    if (context->config->vcpu_mode == kvm_mode_prot64)
        memcpy(s.pd, static_cast<uint8_t *>(context->ram) + kvm_prot64_pd, sizeof(s.pd));
    return 0;
}

// Ends the worker from inside a handler: the report does not come back, which is why no value is
// returned after it.
int fail_in_halt(KvmContext *context, TestDescriptor *, int cpu)
{
    // Must come before the report, otherwise run() would have no address to check for a leaked
    // mapping.
    seen[cpu].ram = context->ram;
    report_fail_msg_at(__FILE__, __LINE__, "guest halted");
}

struct KvmRunner : TestRunFixture {
    KvmFixtureTest t;
    int workers = 2;

    // Tests also call TearDown() and SetUp() themselves between cases. `t` is then back at its
    // defaults, so mode, payload and handlers must be set again, while `workers` keeps its value.
    void SetUp() override
    {
        TestRunFixture::SetUp();
        if (!kvm_usable())
            GTEST_SKIP() << "/dev/kvm cannot be opened here";
        ioctl_hook = nullptr;
        for (Seen &s : seen)
            s = Seen{};
        // Each test starts with no device open, so that what it sees in kvm_fd comes from its own
        // calls.
        kvm_fd.reset();
        t = KvmFixtureTest{};
        active = &t;
        t.descriptor.id = "kvm_fixture";
        t.descriptor.test_init = kvm_generic_init;
        t.descriptor.test_run = kvm_generic_run;
        t.descriptor.test_cleanup = kvm_generic_cleanup;
        t.descriptor.test_kvm_config = fixture_config;
        t.descriptor.desired_duration = 0;
        t.config.vcpu_mode = kvm_mode_prot64;
        t.config.setup_handler = count_setup;
        t.config.halt_handler = count_halt;
    }
    void TearDown() override
    {
        // The hook goes first, so that the rest of the teardown talks to the real kernel.
        ioctl_hook = nullptr;
        kvm_fd.reset();
        active = nullptr;
        TestRunFixture::TearDown();
    }

    // Copies the bytes into the fixture and points the configuration at the copy, with the end one
    // past the last byte: halt64 gives an end three bytes after the start. A later SetUp()
    // replaces `t`, so the call has to be repeated after it.
    void set_payload(const Bytes &bytes)
    {
        t.payload = bytes;
        t.config.payload_start = t.payload.data();
        t.config.payload_end = t.payload.data() + t.payload.size();
    }

    // Runs in this process until `loops` halts per worker (or the time);
    // returns the slice result. No VM may outlive the run.
    int run(int loops, int64_t duration_ms = 60000)
    {
        make_block(workers);
        // A count of -1 sets no limit, and the end time alone stops the workers.
        app->shmem->current_max_loop_count = loops;
        // The end time is in nanoseconds of the monotonic clock: 300 ms adds 300,000,000.
        app->shmem->current_test_endtime = monotonic_now_ns() + duration_ms * 1000000;
        // The slice result stays 0 even when workers fail or skip, so the tests look at each
        // worker's thread_state for the outcome.
        int result = run_here(&t.descriptor);
        EXPECT_EQ(kvm_leftovers(), std::vector<std::string>{});
        for (int k = 0; k < workers; ++k) {
            // The address is null when no recording halt handler was reached, for example after a
            // rejected payload. There is then nothing to look up.
            if (seen[k].ram) {
                EXPECT_FALSE(mapped(seen[k].ram)) << "guest memory of worker " << k;
            }
        }
        return result;
    }

    std::string worker_text(int k) { return stream_text(worker(k)); }
};

TEST_F(KvmRunner, HaltsRepeatUntilTimeEndsAndVmsAreRebuilt)
{
    set_payload(halt64);
    EXPECT_EQ(run(300), 0);
    for (int k = 0; k < workers; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(worker(k).thread_state, thread_succeeded) << worker_text(k);
        EXPECT_EQ(seen[k].halts, 300);
        EXPECT_EQ(seen[k].setups, 300);
        // Halts 1 to 127 run on the first VM, 128 to 254 on the second and 255 to 300 on the
        // third.
        EXPECT_EQ(seen[k].vms, 3) << "a new VM after 127 and after 254 halts";
        // No ram_size is configured, so this is the prot64 default.
        EXPECT_EQ(seen[k].ram_size, 6 * MiB);
        EXPECT_EQ(worker_text(k), "");
    }
    EXPECT_EQ(kvm_fd.get(), -1) << "cleanup closes the device";
}

TEST_F(KvmRunner, HaltsForAFewHundredMilliseconds)
{
    set_payload(halt64);
    // Taken before run() computes the end time, so a run that lasts until that time has taken at
    // least 300 ms by this clock reading.
    int64_t start = monotonic_now_ns();
    EXPECT_EQ(run(-1, 300), 0);
    EXPECT_GE(monotonic_now_ns() - start, 300 * 1000000LL);
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_succeeded) << worker_text(k);
        EXPECT_GE(seen[k].halts, 1);
        EXPECT_GE(seen[k].vms, 1);
    }
}

// The worker's messages after a failing guest.
// Puts 5 into the guest's xmm0 through its XSAVE image.
int set_guest_xmm0(KvmContext *context, TestDescriptor *, int)
{
    constexpr unsigned long kvm_set_xsave = 0x5000AEA5;
    // The image is thread_local because the workers run this handler at the same time.
    alignas(64) static thread_local uint8_t image[kvm_xsave_size];
    // Reading the current state first keeps everything except xmm0 as it was. If the read fails
    // the guest still runs, and the test then misses the expected xmm0 line in the dump.
    if (ioctl(context->vcpu_fd, kvm_request::get_xsave, image) != 0)
        return 0;
    image[160] = 5;             // XMM0, low byte
    // Without this bit the SSE state counts as being in its initial configuration, and xmm0 would
    // be loaded as zero whatever the image holds.
    image[512] |= 2;            // XSTATE_BV: SSE
    ioctl(context->vcpu_fd, kvm_set_xsave, image);
    return 0;
}

struct FailCase {
    const char *name;
    uint32_t mode;
    // Null keeps the handler that SetUp() installed.
    kvm_handler setup;
    const Bytes *payload;
    std::vector<std::string> expected;
    // Texts that must not appear, such as the generic message where a specific one is expected.
    std::vector<std::string> absent;
};

TEST_F(KvmRunner, FailingGuestsReportTheExitAndDumpRegisters)
{
    // The prot64 code is loaded at 0x300000, so after the five bytes of exit5_64 rip is 0x300005.
    // Its xor sets ZF (0x40) and PF (0x04) beside the fixed bit 0x02, which makes rflags 0x46. The
    // real-mode payload has no xor, so its flags stay at 0x02.
    const FailCase cases[] = {
        { "exit code in prot64", kvm_mode_prot64, set_guest_xmm0, &exit5_64,
          { "E> KVM test reported exit code 5\n", "I> Register dump:\n rax = 0x0000000000000005 rbx = ",
            " rip = 0x0000000000300005 rflags = 0x0000000000000046 [PF ZF]\n",
            " cs  = 0x0008 base = 0x000000000000 limit = 0x000fffff s=1 type=R-Xa dpl=0 db=0 g=1 l=1 present\n",
            " ds  = 0x0010 base = 0x000000000000 limit = 0x000fffff s=1 type=RW-a dpl=0 db=1 g=1 l=0 present\n",
            " cr3 = 0x0000000000201000 ", " efer = 0x500 ", " gdt: base = 0x0000000000200000 limit = 0x0017\n",
            " ldt: base = ", "\n mxcsr = 0x", "\n xmm0  = 0000000000000000:0000000000000005 " },
          {} },
        { "exit code in real mode", kvm_mode_real16, nullptr, &exit5_16,
          { "E> KVM test reported exit code 5\n", " rax = 0x0000000000000005 ",
            " rip = 0x0000000000001004 rflags = 0x0000000000000002 []\n", " cs  = 0x0000 base = 0x000000000000 " },
          {} },
        { "port write", kvm_mode_prot64, nullptr, &out64,
          { "E> KVM exit reason: KVM_EXIT_IO, io.direction: 0x1, io.size: 0x1, io.port: io.0x3f8, io.count: 0x1, "
            "io.data_offset: 0x",
            "I> Register dump:\n rax = 0x0000000000000041 " },
          { "Unexpected exit reason" } },
        { "undefined instruction", kvm_mode_prot64, nullptr, &ud2_64,
          { "E> Unexpected exit reason: 8.\n", "I> Register dump:\n",
            " cs  = 0x0008 base = 0x000000000000 limit = 0x000fffff s=1 type=R-Xa dpl=0 db=0 g=1 l=1 present\n",
            " ss  = 0x0010 base = 0x000000000000 limit = 0x000fffff s=1 type=RW-a dpl=0 db=1 g=1 l=0 present\n" },
          {} },
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        t.config.vcpu_mode = c.mode;
        if (c.setup)
            t.config.setup_handler = c.setup;
        set_payload(*c.payload);
        EXPECT_EQ(run(100), 0);
        for (int k = 0; k < workers; ++k) {
            EXPECT_EQ(worker(k).thread_state, thread_failed);
            // A guest that stops with a nonzero exit code or for another reason does not reach the
            // halt handler.
            EXPECT_EQ(seen[k].halts, 0);
            std::string text = worker_text(k);
            for (const std::string &e : c.expected)
                EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << text;
            for (const std::string &e : c.absent)
                EXPECT_EQ(text.find(e), std::string::npos) << e;
        }
        // A full teardown between cases brings back the default setup handler and clears `seen`,
        // so no case inherits anything from the one before.
        TearDown();
        SetUp();
    }
}

TEST_F(KvmRunner, MissingPayloadFailsBeforeAnyKvmCall)
{
    // The contents do not matter, because the cases differ in the pointers and no guest should
    // ever start.
    static const uint8_t bytes[4] = {};
    struct Case { const char *name; const uint8_t *start, *end; bool null_config; };
    const Case cases[] = {
        { "no end", bytes, nullptr, false },
        { "no start", nullptr, bytes, false },
        { "end before start", bytes + 2, bytes, false },
        { "no configuration", bytes, bytes + 4, true },
    };
    // The hook runs on the worker threads. It records the failure and also refuses the call, so no
    // VM comes into being even if the check in the runner is missing.
    ioctl_hook = [](int, unsigned long request, void *, int *result) {
        if (request == kvm_request::create_vm) {
            ADD_FAILURE() << "a VM was created";
            *result = -1;
            errno = EINVAL;
            return true;
        }
        return false;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers are set directly, since set_payload() cannot produce a missing or reversed
        // range. Every case sets all three fields, so no reset is needed between them.
        t.config.payload_start = c.start;
        t.config.payload_end = c.end;
        t.null_config = c.null_config;
        EXPECT_EQ(run(10), 0);
        for (int k = 0; k < workers; ++k) {
            EXPECT_EQ(worker(k).thread_state, thread_failed);
            // Comparing the whole text also shows that nothing else was logged, such as a register
            // dump.
            EXPECT_EQ(worker_text(k), "E> Test 'kvm_fixture' does not provide proper KVM payload.\n");
        }
    }
}

struct SizeCase {
    uint64_t configured;
    uint64_t size;
    // The expected log text without its final newline, which the comparison adds. Null means that
    // the size is accepted or replaced silently.
    const char *warning;
};

TEST_F(KvmRunner, Prot64RamSizes)
{
    const char *too = "W> Invalid config: 'ram_size' is either too big (>= 1GB) or too small (<= 4MB). \n"
                      "Now using default RAM size of 6MB.";
    // The upper limit applies to the configured value before rounding: one byte less than 1024 MiB
    // is accepted and rounded up to 1024 MiB, while 1024 MiB itself falls back to 6 MiB.
    const SizeCase cases[] = {
        { 0, 6 * MiB, nullptr },
        { 1 * MiB, 6 * MiB, nullptr },
        { 3 * MiB, 6 * MiB, too },
        { 5 * MiB, 6 * MiB, too },
        { 7 * MiB, 8 * MiB,
          "W> Invalid config: 'ram_size' is rounded-up to be a multiple of 2MB for prot64 mode.\n"
          "Now using RAM size of 8MB." },
        { 1024 * MiB, 6 * MiB, too },
        { 1024 * MiB - 1, 1024 * MiB,
          "W> Invalid config: 'ram_size' is rounded-up to be a multiple of 2MB for prot64 mode.\n"
          "Now using RAM size of 1024MB." },
        { 8 * MiB, 8 * MiB, nullptr },
        { 1ull << 40, 6 * MiB, too },
    };
    make_block(1);
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.configured);
        // The function is called on the test's own thread, so this sends its warnings to worker
        // 0's log, where they are read back.
        thread_num = 0;
        // Empties the log, so that the exact comparison below sees the text of this case alone.
        truncate_thread_log(&worker(0));
        EXPECT_EQ(kvm_prot64_ram_size(c.configured), c.size);
        std::string text = worker_text(0);
        EXPECT_EQ(text, c.warning ? std::string(c.warning) + "\n" : "");
    }
    // Puts back the value that stands for no worker, so later messages on this thread go to the
    // slice's record again.
    thread_num = -1;
}

TEST_F(KvmRunner, RoundedRamSizeIsMappedAndPaged)
{
    // The stack starts 4 KiB below the end: a push there needs the
    // page-directory entry of the last 2 MiB page.
    set_payload(push64);
    t.config.ram_size = 7 * MiB;
    workers = 1;
    EXPECT_EQ(run(3), 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);
    EXPECT_EQ(seen[0].ram_size, 8 * MiB);
    // Each entry maps 2 MiB, so four of them cover 8 MiB. In the low bits 0x81 means present and
    // large page, and 0x83 adds write permission, which here begins at 4 MiB.
    const uint64_t pd[8] = { 0x81, 0x200081, 0x400083, 0x600083, 0, 0, 0, 0 };
    // The CPU sets bits 0x20 and 0x40 in an entry when its page is used. The push at the top of
    // the stack can turn 0x600083 into 0x6000e3, so these bits are masked out.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(seen[0].pd[k] & ~uint64_t(0x60), pd[k]) << k << " (accessed and dirty bits aside)";
    EXPECT_NE(worker_text(0).find("rounded-up"), std::string::npos);
}

TEST_F(KvmRunner, PayloadBounds)
{
    // prot64 code starts at 3 MiB; real-mode code at 4 KiB. The largest
    // prot64 payload reaches past 4 MiB, where memory is cleared before
    // every start: it jumps there and must find its code intact.
    Bytes largest64(3 * MiB);
    // The distance counts from the end of the five-byte instruction: 0x300000 + 5 + 0xffffb =
    // 0x400000.
    const uint8_t jump[] = { 0xe9, 0xfb, 0xff, 0x0f, 0x00 };   // jmp 0x400000
    memcpy(largest64.data(), jump, sizeof(jump));
    // The halt sits 1 MiB into the payload, exactly at the jump target. If clearing the memory
    // wiped it out, the guest would not halt with 0.
    memcpy(largest64.data() + MiB, halt64.data(), halt64.size());
    Bytes over64 = largest64;
    over64.push_back(0);
    // With 0x2000 bytes of memory and code at 0x1000, exactly 0x1000 bytes fit. One more makes the
    // 4097 of the expected message.
    Bytes largest16(0x1000);
    memcpy(largest16.data(), halt16.data(), halt16.size());
    Bytes over16 = largest16;
    over16.push_back(0);

    struct Case { const char *name; uint32_t mode; uint64_t ram; const Bytes *payload; const char *message; };
    const Case cases[] = {
        { "prot64 fits", kvm_mode_prot64, 0, &largest64, nullptr },
        { "prot64 one byte over", kvm_mode_prot64, 0, &over64, "W> kvm_prot64_setup_payload(): invalid input\n" },
        { "real mode fits", kvm_mode_real16, 0x2000, &largest16, nullptr },
        { "real mode one byte over", kvm_mode_real16, 0x2000, &over16,
          "E> KVM payload of 4097 bytes does not fit in the guest memory above 0x1000 (8192 bytes).\n" },
    };
    workers = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t.config.vcpu_mode = c.mode;
        t.config.ram_size = c.ram;
        set_payload(*c.payload);
        EXPECT_EQ(run(3), 0);
        if (c.message) {
            EXPECT_EQ(worker(0).thread_state, thread_failed);
            EXPECT_EQ(worker_text(0), c.message);
        } else {
            EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);
            // Three halts also cover the restarts, where the memory has been cleared again since
            // the payload was first loaded.
            EXPECT_EQ(seen[0].halts, 3);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(KvmRunner, RealModeRamSizes)
{
    // Zero and a size that needs more than 32 bits both give the 2 MiB default, while 64 KiB is
    // taken as it is.
    const uint64_t sizes[][2] = { { 0, 0x200000 }, { 0x100000000, 0x200000 }, { 0x10000, 0x10000 } };
    t.config.vcpu_mode = kvm_mode_real16;
    set_payload(halt16);
    workers = 1;
    for (const auto &s : sizes) {
        SCOPED_TRACE(s[0]);
        t.config.ram_size = s[0];
        seen[0] = Seen{};
        EXPECT_EQ(run(2), 0);
        EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);
        EXPECT_EQ(seen[0].ram_size, s[1]);
        EXPECT_EQ(seen[0].halts, 2);
        TearDown();
        SetUp();
        // SetUp() has gone back to prot64, so the mode and payload have to be chosen again for the
        // next size.
        t.config.vcpu_mode = kvm_mode_real16;
        set_payload(halt16);
        workers = 1;
    }
}

TEST_F(KvmRunner, UnknownModeFails)
{
    // Neither of the two modes the other tests use.
    t.config.vcpu_mode = 3;
    set_payload(halt64);
    EXPECT_EQ(run(2), 0);
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_failed);
        EXPECT_EQ(worker_text(k), "W> Unsupported vcpu mode in KVM test 3.\n");
    }
}

TEST_F(KvmRunner, ExitHandlerResults)
{
    // Resuming continues after the first hlt with the registers the guest
    // left: it then halts with 7.
    t.config.exit_handler = [](KvmContext *, TestDescriptor *, int cpu) {
        // The first exit is resumed. For the second the handler returns 0, which leaves the exit
        // to the runner's normal handling, and that reports the 7.
        return ++seen[cpu].exits == 1 ? int(kvm_exit_resume) : 0;
    };
    set_payload(halt_twice64);
    EXPECT_EQ(run(5), 0);
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_failed);
        // The failure ends the worker in its first loop, although five are allowed.
        EXPECT_EQ(seen[k].exits, 2);
        EXPECT_NE(worker_text(k).find("E> KVM test reported exit code 7\n"), std::string::npos) << worker_text(k);
    }
    TearDown();
    SetUp();

    // Exit 5 is KVM_EXIT_HLT, so even an ordinary halt passes through the exit handler before the
    // runner judges it.
    t.config.exit_handler = [](KvmContext *, TestDescriptor *, int) { return int(kvm_exit_failed); };
    set_payload(halt64);
    EXPECT_EQ(run(5), 0);
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_failed);
        EXPECT_EQ(worker_text(k), "E> KVM exit handler for VM-Exit 5 failed\n") << "no register dump";
    }
    TearDown();
    SetUp();

    // A handler that emulates the port lets the guest go on to its halt.
    t.config.exit_handler = [](KvmContext *context, TestDescriptor *, int) {
        // KVM completes the pending port access on the next KVM_RUN, so the guest continues behind
        // the out instruction. The hlt that follows gets 0 and is handled as usual, giving one
        // halt per loop.
        return context->run->exit_reason == KVM_EXIT_IO ? int(kvm_exit_resume) : 0;
    };
    set_payload(out64);
    EXPECT_EQ(run(4), 0);
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_succeeded) << worker_text(k);
        EXPECT_EQ(seen[k].halts, 4);
    }
}

TEST_F(KvmRunner, HandlerResultsEndTheRun)
{
    // The value -255 from a handler marks the worker as skipped, unlike other nonzero results such
    // as the 4 below, which make it fail.
    t.config.setup_handler = [](KvmContext *, TestDescriptor *, int) { return -255; };
    set_payload(halt64);
    EXPECT_EQ(run(5), 0);
    for (int k = 0; k < workers; ++k)
        EXPECT_EQ(worker(k).thread_state, thread_skipped);
    TearDown();
    SetUp();

    t.config.halt_handler = [](KvmContext *, TestDescriptor *, int) { return 4; };
    set_payload(halt64);
    EXPECT_EQ(run(5), 0);
    for (int k = 0; k < workers; ++k)
        EXPECT_EQ(worker(k).thread_state, thread_failed);
}

TEST_F(KvmRunner, ForcedEndOfTheThreadReleasesTheVm)
{
    t.config.halt_handler = fail_in_halt;
    set_payload(halt64);
    EXPECT_EQ(run(5), 0);       // checks that nothing of the VMs is left
    for (int k = 0; k < workers; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_failed);
        // Shows that the handler was reached. A null address would have made run() pass over its
        // check of the guest memory.
        EXPECT_NE(seen[k].ram, nullptr);
        EXPECT_NE(worker_text(k).find("guest halted"), std::string::npos);
    }
}

// Init and VM creation against a device that answers differently.
struct DeviceCase {
    const char *name;
    IoctlHook hook;
    // With a nonzero value the test stops after init and starts no worker. The worker state of
    // such a case is not compared.
    int init_result;
    ThreadState worker_state;
    // Null where the text is not checked.
    const char *message;        // in the slice's or the worker's stream
};

TEST_F(KvmRunner, DeviceAnswers)
{
    const DeviceCase cases[] = {
        { "API version 11",
          [](int, unsigned long request, void *, int *result) {
              *result = 11;
              // The result is written for every request but takes effect for this one alone, since
              // the wrapper drops it when the hook returns false.
              return request == kvm_request::get_api_version;
          },
          -ENOTSUP, thread_not_started, "I> KVM version 12 is required. Got 11." },
        { "no API version",
          [](int, unsigned long request, void *, int *result) {
              *result = -1;
              errno = ENOTTY;
              // Init is expected to hand back the negated errno, so ENOTTY here becomes -ENOTTY.
              return request == kvm_request::get_api_version;
          },
          -ENOTTY, thread_not_started, "I> Failed to retrieve KVM version." },
        { "user memory check fails",
          [](int, unsigned long request, void *arg, int *result) {
              *result = -1;
              errno = EINVAL;
              // The capability number travels as the ioctl's integer argument, which the wrapper
              // has read as a pointer.
              return request == kvm_request::check_extension && arg == reinterpret_cast<void *>(kvm_cap_user_memory);
          },
          -EINVAL, thread_not_started, "I> KVM_CHECK_EXTENSION for KVM_CAP_USER_MEMORY failed." },
        { "no user memory",
          [](int, unsigned long request, void *arg, int *result) {
              *result = 0;
              // A successful call with answer 0 says that the capability is absent. That gives the
              // skip result -255 and not an errno.
              return request == kvm_request::check_extension && arg == reinterpret_cast<void *>(kvm_cap_user_memory);
          },
          -255, thread_not_started, "KVM_CAP_USER_MEMORY is not available, but required." },
        { "device busy",
          [](int, unsigned long request, void *, int *result) {
              *result = -1;
              errno = EBUSY;
              // A busy device skips the worker, while the next case fails it: the two differ only
              // in errno.
              return request == kvm_request::create_vm;
          },
          0, thread_skipped, "Cannot create VM: device busy" },
        { "VM refused",
          [](int, unsigned long request, void *, int *result) {
              *result = -1;
              errno = ENOMEM;
              return request == kvm_request::create_vm;
          },
          0, thread_failed, nullptr },
        { "VM creation interrupted by a signal",
          [](int, unsigned long request, void *, int *result) {
              static std::atomic<int> interrupted;
              // The counter is shared by both workers, so the first four creation calls altogether
              // are interrupted (fetch_add returns 0 to 3) and later ones reach the kernel. Other
              // requests are not counted, because the first condition already returns.
              if (request != kvm_request::create_vm || interrupted.fetch_add(1) >= 4)
                  return false;
              *result = -1;
              errno = EINTR;
              return true;
          },
          0, thread_succeeded, nullptr },
    };
    for (const DeviceCase &c : cases) {
        SCOPED_TRACE(c.name);
        set_payload(halt64);
        make_block(workers);
        app->shmem->current_max_loop_count = 3;
        ioctl_hook = c.hook;
        // Init runs here outside any worker, and its messages are expected in the slice's record.
        thread_num = -1;
        EXPECT_EQ(kvm_generic_init(&t.descriptor), c.init_result);
        if (c.init_result != 0) {
            EXPECT_EQ(kvm_fd.get(), -1) << "a failed check closes the device";
            EXPECT_NE(stream_text(slice_record(0)).find(c.message), std::string::npos) << stream_text(slice_record(0));
        } else {
            int result = run_here(&t.descriptor);
            EXPECT_EQ(result, 0);
            for (int k = 0; k < workers; ++k) {
                EXPECT_EQ(worker(k).thread_state, c.worker_state);
                if (c.message) {
                    EXPECT_NE(worker_text(k).find(c.message), std::string::npos) << worker_text(k);
                }
            }
            EXPECT_EQ(kvm_leftovers(), std::vector<std::string>{});
        }
        ioctl_hook = nullptr;
        TearDown();
        SetUp();
    }
}

TEST_F(KvmRunner, InitWithoutConfigurationGetter)
{
    make_block(1);
    t.descriptor.test_kvm_config = nullptr;
    // A positive result, distinct from both the skip value -255 and the negated errno of a failed
    // device check.
    EXPECT_EQ(kvm_generic_init(&t.descriptor), 1);
    EXPECT_EQ(stream_text(slice_record(0)), "I> Test 'kvm_fixture' does not define KVM test configuration.\n");
    EXPECT_EQ(kvm_fd.get(), -1) << "no device opened";
}

TEST_F(KvmRunner, InitReopensTheDeviceAndCleanupClosesIt)
{
    make_block(1);
    EXPECT_EQ(kvm_generic_init(&t.descriptor), 0);
    EXPECT_GE(kvm_fd.get(), 0);
    // Close-on-exec keeps programs started later from inheriting the device.
    EXPECT_EQ(fcntl(kvm_fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int fd = kvm_fd.get();
    EXPECT_EQ(kvm_generic_init(&t.descriptor), 0);
    EXPECT_EQ(kvm_fd.get(), fd) << "an open device is kept";
    EXPECT_EQ(kvm_generic_cleanup(&t.descriptor), 0);
    EXPECT_EQ(kvm_fd.get(), -1);
    // Asks about the old number itself: kvm_fd could read -1 while the descriptor was still open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A second cleanup finds nothing open and still succeeds.
    EXPECT_EQ(kvm_generic_cleanup(&t.descriptor), 0);
}

// The largest room for supported CPUID entries the runner offered.
std::atomic<uint32_t> cpuid_room_seen;

TEST_F(KvmRunner, MoreSupportedCpuidEntriesThanFirstRoom)
{
    cpuid_room_seen = 0;
    // Answers like a kernel whose table needs 200 entries: a smaller room gets E2BIG, and the
    // caller has to come back with a larger one.
    ioctl_hook = [](int, unsigned long request, void *arg, int *result) {
        if (request != kvm_request::get_supported_cpuid)
            return false;
        uint32_t room = *static_cast<uint32_t *>(arg);    // the entry count comes first
        uint32_t seen_room = cpuid_room_seen.load();
        // Keeps the maximum over all workers. A failed exchange reloads seen_room, so the loop
        // ends once the stored value is at least `room`: with 200 stored, a room of 100 changes
        // nothing.
        while (room > seen_room && !cpuid_room_seen.compare_exchange_weak(seen_room, room))
            ;
        if (room >= 200)
            return false;
        *result = -1;
        errno = E2BIG;
        return true;
    };
    set_payload(halt64);
    EXPECT_EQ(run(3), 0);
    for (int k = 0; k < workers; ++k)
        EXPECT_EQ(worker(k).thread_state, thread_succeeded) << worker_text(k);
    EXPECT_GE(cpuid_room_seen.load(), 200u);
}

// Entries that KVM_RUN answers itself (one worker): a failed entry for
// invalid guest state, or an interrupted call.
struct FakeEntry {
    // The run area of the worker's current vCPU, recorded at set-up. It is needed whenever
    // `pending` is above zero, because the fake entry writes its answer there.
    std::atomic<kvm_run *> run{ nullptr };
    // How many coming KVM_RUN calls are answered with a failed entry.
    std::atomic<int> pending{ 0 };
    std::atomic<bool> system_ss{ false };   // the next KVM_GET_SREGS shows SS with S = 0
    // Chosen by the test: whether a failed entry also arms system_ss for the next read of the
    // special registers.
    std::atomic<bool> fake_ss{ false };
    std::atomic<int> interrupts{ 0 };
    std::atomic<int> vms_created{ 0 };
} fake;

int note_run_area(KvmContext *context, TestDescriptor *test, int cpu)
{
    fake.run = context->run;
    // Passes on to the normal handler, so the set-up count stays comparable with the other tests.
    return count_setup(context, test, cpu);
}

// Testing a counter and lowering it are two separate steps, which is sound here because a single
// worker makes the calls.
bool fake_entries(int fd, unsigned long request, void *arg, int *result)
{
    if (request == kvm_request::create_vm) {
        ++fake.vms_created;
        // The creation is counted but left to the kernel.
        return false;
    }
    if (request == kvm_request::run && fake.interrupts > 0) {
        --fake.interrupts;
        *result = -1;
        errno = EINTR;
        return true;
    }
    if (request == kvm_request::run && fake.pending > 0) {
        --fake.pending;
        kvm_run *run = fake.run;
        // KVM_RUN itself succeeds with 0 in this situation and describes the failure in the shared
        // run area, so the fake does the same.
        run->exit_reason = KVM_EXIT_FAIL_ENTRY;
        run->fail_entry.hardware_entry_failure_reason = 0x80000021;
        run->fail_entry.cpu = 0;
        fake.system_ss = fake.fake_ss.load();
        *result = 0;
        return true;
    }
    if (request == kvm_request::get_sregs && fake.system_ss) {
        // Cleared at once, so that one read is altered and later reads show the real segment.
        fake.system_ss = false;
        *result = __real_ioctl(fd, request, arg);
        // S = 0 marks a system segment. The change is made in the copy handed to the caller, and
        // the vCPU keeps its real SS.
        static_cast<kvm_sregs *>(arg)->ss.s = 0;
        return true;
    }
    return false;
}

TEST_F(KvmRunner, InvalidGuestStateAndInterruptedEntries)
{
    workers = 1;
    set_payload(halt64);
    t.config.setup_handler = note_run_area;
    ioctl_hook = fake_entries;

    // A failed entry with a system-segment SS starts again on a new VM
    // (no halt yet), without the set-up handler; each start counts a loop.
    fake.pending = 1;
    fake.fake_ss = true;
    fake.vms_created = 0;
    EXPECT_EQ(run(3), 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);
    // Start 1 runs the set-up handler and fails to enter. Start 2 halts on a new VM without
    // set-up, and start 3 has set-up and halt again. That makes two VMs, two halts and two set-ups
    // from three loops.
    EXPECT_EQ(fake.vms_created, 2);
    EXPECT_EQ(seen[0].halts, 2);
    EXPECT_EQ(seen[0].setups, 2);
    EXPECT_EQ(worker_text(0), "");
    TearDown();
    SetUp();

    // Any other failed entry is the worker's failure.
    workers = 1;
    set_payload(halt64);
    t.config.setup_handler = note_run_area;
    ioctl_hook = fake_entries;
    fake.pending = 1;
    // The same hardware error without the altered SS, so the runner has no ground to try again.
    fake.fake_ss = false;
    EXPECT_EQ(run(3), 0);
    EXPECT_EQ(worker(0).thread_state, thread_failed);
    EXPECT_NE(worker_text(0).find("E> KVM exit reason: KVM_EXIT_FAIL_ENTRY, Hardware entry exit reason: 0x80000021, "
                                  "cpu:0\nI> Register dump:\n"),
              std::string::npos)
            << worker_text(0);
    TearDown();
    SetUp();

    // A signal interrupting KVM_RUN is no failure of the guest.
    workers = 1;
    set_payload(halt64);
    ioctl_hook = fake_entries;
    fake.pending = 0;
    // Both interruptions hit the first start and are retried without using up a loop, so three
    // loops still give three halts.
    fake.interrupts = 2;
    EXPECT_EQ(run(3), 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);
    EXPECT_EQ(seen[0].halts, 3);
    EXPECT_EQ(fake.interrupts, 0);
}

// The supported CPUID table and the one given to the vCPU, as last seen.
struct CpuidSeen {
    std::vector<kvm_cpuid_entry2> supported, set;
} cpuid_seen;

// Copies the entries out, so they remain available after the runner has released its table.
std::vector<kvm_cpuid_entry2> cpuid_entries(const void *table)
{
    uint32_t count = *static_cast<const uint32_t *>(table);
    // The table begins with a 32-bit count and 32 bits of padding, so the entries start at byte 8.
    auto *first = reinterpret_cast<const kvm_cpuid_entry2 *>(static_cast<const uint8_t *>(table) + 8);
    return std::vector<kvm_cpuid_entry2>(first, first + count);
}

bool capture_cpuid(int fd, unsigned long request, void *arg, int *result)
{
    if (request == kvm_request::get_supported_cpuid) {
        *result = __real_ioctl(fd, request, arg);
        // A call that fails, for example because the room was too small, must not replace the
        // captured table.
        if (*result == 0)
            cpuid_seen.supported = cpuid_entries(arg);
        // The kernel fills this table in, so the hook had to make the call before it could look.
        // True keeps the wrapper from making it a second time.
        return true;
    }
    // This table is complete before the call, so it is copied first and the call then goes on to
    // the kernel.
    if (request == kvm_request::set_cpuid2)
        cpuid_seen.set = cpuid_entries(arg);
    return false;
}

TEST_F(KvmRunner, GuestCpuidKeepsOnlyTheListedFunctions)
{
    for (uint32_t mode : { kvm_mode_real16, kvm_mode_prot64 }) {
        SCOPED_TRACE(mode);
        workers = 1;
        t.config.vcpu_mode = mode;
        set_payload(mode == kvm_mode_real16 ? halt16 : halt64);
        cpuid_seen = {};
        ioctl_hook = capture_cpuid;
        EXPECT_EQ(run(1), 0);
        EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text(0);

        std::vector<kvm_cpuid_entry2> expected;
        // Each entry is taken by value, because the real-mode case changes it and the captured
        // table should stay as it was.
        for (kvm_cpuid_entry2 e : cpuid_seen.supported) {
            // Functions without a case are dropped. The order of the rest is kept, which allows
            // the comparison entry by entry.
            switch (e.function) {
            case 1: case 7: case 0xd: case 0x1d: case 0x1e: case 0x24: case 0x80000001:
                // In function 1, ECX bit 26 reports XSAVE and bit 27 OSXSAVE. In real mode the
                // guest is expected to see bit 27 set wherever bit 26 is.
                if (mode == kvm_mode_real16 && e.function == 1 && (e.ecx & (1u << 26)))
                    e.ecx |= 1u << 27;
                expected.push_back(e);
            }
        }
        // An empty capture would make the comparison below pass without testing anything.
        ASSERT_FALSE(cpuid_seen.supported.empty());
        ASSERT_EQ(cpuid_seen.set.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(cpuid_seen.set[k].function, expected[k].function) << k;
            EXPECT_EQ(cpuid_seen.set[k].index, expected[k].index) << k;
            EXPECT_EQ(memcmp(&cpuid_seen.set[k], &expected[k], sizeof(expected[k])), 0) << k;
        }
        TearDown();
        SetUp();
    }
}

std::atomic<bool> dump_reads_fail;

TEST_F(KvmRunner, RegisterDumpWithoutSpecialRegisters)
{
    // The exit handler breaks the vCPU's state reads for the dump.
    t.config.exit_handler = [](KvmContext *, TestDescriptor *, int) {
        // The reads start failing at the first exit and not earlier, because setting up the vCPU
        // may need the same request.
        dump_reads_fail = true;
        return 0;
    };
    ioctl_hook = [](int, unsigned long request, void *, int *result) {
        if (!dump_reads_fail || request != kvm_request::get_sregs)
            return false;
        *result = -1;
        errno = EIO;
        return true;
    };
    workers = 1;
    set_payload(exit5_64);
    EXPECT_EQ(run(3), 0);
    // The flag is global and SetUp() does not touch it, so it is cleared before the expectations.
    dump_reads_fail = false;
    EXPECT_EQ(worker(0).thread_state, thread_failed);
    std::string text = worker_text(0);
    // The general registers come from another request and still appear. The marker stands where
    // the segment lines would begin.
    EXPECT_NE(text.find(" rip = 0x0000000000300005 rflags = 0x0000000000000046 [PF ZF]\n<KVM_GET_SREGS failed>\n"),
              std::string::npos)
            << text;
    EXPECT_EQ(text.find(" cs  = "), std::string::npos);
}

TEST_F(KvmRunner, DeviceThatCannotBeOpenedSkips)
{
    // A private /dev without kvm, in a child.
    fflush(nullptr);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The mount namespace is changed in a child, so the test process keeps its own /dev.
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Stays 'n' if the private mounts cannot be made, which the parent turns into a skip.
        // After that 'y' is success and 'f' is a wrong result.
        char verdict = 'n';
        // Marking every mount private comes before the tmpfs, so that the empty /dev does not
        // spread to the namespace outside.
        if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && mount("velmora-test", "/dev", "tmpfs", 0, nullptr) == 0) {
            make_block(workers);
            app->shmem->current_max_loop_count = 3;
            kvm_fd.reset();
            int init = kvm_generic_init(&t.descriptor);
            std::string text = stream_text(slice_record(0));
            // A failed open leaves the complement of its errno in kvm_fd: ENOENT is 2, so the
            // value is -3. It stays negative yet differs from the -1 of a device that was not
            // tried.
            bool ok = init == -255 && kvm_fd.get() == ~ENOENT
                    && text.find("Failed to open /dev/kvm: No such file or directory") != std::string::npos;
            test_callback replacement = kvm_group_init();
            // The group's init returns the callback that stands in for its tests, and the recorded
            // open error must survive it.
            ok = ok && replacement == kvm_open_failed && kvm_fd.get() == ~ENOENT;
            verdict = ok ? 'y' : 'f';
        }
        (void)!write(pipefd[1], &verdict, 1);
        // Leaves without exit handlers or the rest of the test program, which belong to the
        // parent.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 and the
    // assertion fail, instead of blocking for ever.
    close(pipefd[1]);
    char verdict = 0;
    ASSERT_EQ(read(pipefd[0], &verdict, 1), 1);
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    if (verdict == 'n')
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(verdict, 'y');
}

// Needs no device and no fixture, so it also runs where the KvmRunner tests are skipped.
TEST(KvmSegmentText, TypesAndPresence)
{
    struct Case { uint8_t type, s, present; const char *text; };
    // For s = 1 the type is spelled out bit by bit. 11 is binary 1011: code, readable, accessed,
    // so "R-Xa". 5 is 0101: data, expand-down, accessed, so "R--ea". With s = 0 the letters do not
    // apply and the type is shown in hexadecimal.
    const Case cases[] = {
        { 11, 1, 1, "R-Xa" }, { 3, 1, 1, "RW-a" }, { 15, 1, 1, "R-Xca" }, { 8, 1, 1, "--X" },
        { 5, 1, 1, "R--ea" }, { 2, 1, 1, "RW-" }, { 11, 0, 1, "0xb" }, { 0, 0, 0, "0x0" },
    };
    for (const Case &c : cases) {
        kvm_segment seg = {};
        seg.selector = 0x10;
        seg.base = 0x12345;
        seg.limit = 0xfffff;
        seg.type = c.type;
        seg.s = c.s;
        seg.present = c.present;
        seg.dpl = 3;
        seg.db = 1;
        seg.g = 1;
        char *text = format_kvm_segment(&seg);
        ASSERT_NE(text, nullptr);
        // A segment that is not present leaves the text ending in the space after the l flag.
        std::string expected = std::string("0x0010 base = 0x000000012345 limit = 0x000fffff s=") + char('0' + c.s)
                + " type=" + c.text + " dpl=3 db=1 g=1 l=0 " + (c.present ? "present" : "");
        EXPECT_EQ(text, expected);
        // The text is allocated for the caller, who has to free it.
        free(text);
    }
}

} // namespace
