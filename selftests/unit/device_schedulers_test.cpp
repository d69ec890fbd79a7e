/*
 * Drives the device schedulers with the affinity call replaced by a recorder, so threads are never
 * really moved. The fixture installs CPU records and thread records, Worker threads take a thread
 * number and call the scheduler, and each resulting pin lands in the global pins list, which the
 * tests read back as CPU indices. setup() has to come before any Worker is made, because a Worker
 * writes its id into its thread record. Calls that may block on a partner are posted to the
 * workers first and waited for afterwards.
 */
#include "cpu_records_fixture.h"
#include "platform/device_schedulers.h"
#include "random.h"
#include "test_seams.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {
// Every pin: which kernel thread was moved (the caller's own id for 0) and to which OS CPU.
std::mutex pins_mutex;
std::vector<std::pair<pid_t, int>> pins;

// Stands in for the affinity system call and reports success. The CPU is the lowest bit set in the
// mask: for OS CPU 101 that is bit 37 of word 1, and 64 + 37 = 101. An empty mask is recorded as
// -1.
int capture_pin(pid_t tid, size_t bytes, const void *mask)
{
    const uint64_t *words = static_cast<const uint64_t *>(mask);
    int cpu = -1;
    for (size_t w = 0; w < bytes / 8 && cpu < 0; ++w)
        if (words[w])
            cpu = int(w * 64) + __builtin_ctzll(words[w]);
    std::lock_guard lock(pins_mutex);
    pins.emplace_back(tid ? tid : pid_t(gettid()), cpu);
    return 0;
}

// A worker thread with a thread number, doing what the test asks, in order.
class Worker {
public:
    explicit Worker(int number) : thread([this, number] { loop(number); })
    {
        // An empty task makes the constructor wait until loop() has set the thread number and tid;
        // without it a test could read tid as 0.
        run([] {});
    }
    ~Worker()
    {
        // An empty function is the stop sign. Tasks run in the order posted, so those queued
        // earlier still finish before the join.
        post({});
        thread.join();
    }
    // Runs f on the worker and waits for it.
    void run(std::function<void()> f) { post(std::move(f)); wait(); }
    // Hands f to the worker without waiting (f may block).
    void post(std::function<void()> f)
    {
        std::lock_guard lock(m);
        tasks.push_back(std::move(f));
        ++posted;
        cv.notify_all();
    }
    // Waits for everything posted so far, not just the last task. It blocks for as long as a task
    // is held up inside a scheduler.
    void wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done == posted; });
    }
    pid_t tid = 0;

private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int posted = 0, done = 0;
    // Declared last so that the mutex, condition variable, queue and counters exist before the
    // thread starts using them.
    std::thread thread;

    void loop(int number)
    {
        thread_num = number;
        tid = pid_t(gettid());
        thread_state_for(number)->worker.tid = tid;
        while (true) {
            // The task is moved out and run with the lock released, so the test can keep posting
            // while it blocks in a barrier.
            std::function<void()> f;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !tasks.empty(); });
                f = std::move(tasks.front());
                tasks.pop_front();
            }
            if (!f)
                return;
            f();
            // Counted only after the task has returned, which is what lets wait() treat done ==
            // posted as finished.
            std::lock_guard lock(m);
            ++done;
            cv.notify_all();
        }
    }
};

class Schedulers : public CpuRecords {
protected:
    std::vector<PerThreadState> records;
    PerThreadState *saved_threads = nullptr;
    int saved_threads_count = 0;
    // Initialised when the fixture is constructed, before SetUp() swaps in the recorder, so it
    // holds the call to restore.
    int (*saved_call)(pid_t, size_t, const void *) = set_affinity_call;

    void SetUp() override
    {
        CpuRecords::SetUp();
        saved_threads = app->thread_data;
        saved_threads_count = app->thread_count;
        // The list is global and would otherwise carry pins over from the previous test.
        pins.clear();
        set_affinity_call = capture_pin;
    }
    void TearDown() override
    {
        set_affinity_call = saved_call;
        // app must stop pointing into records before the fixture, and that vector with it, is
        // destroyed.
        app->thread_data = saved_threads;
        app->thread_count = saved_threads_count;
        thread_num = -1;
        CpuRecords::TearDown();
    }
    // cpus CPUs (OS numbers 100, 101, ...) and threads worker records.
    void setup(int cpus, int threads)
    {
        std::vector<RecordSpec> specs;
        // OS numbers start at 100 so they can't be confused with indices: pinning by index 2
        // instead of OS CPU 102 would show up as -98 in moves_of().
        for (int c = 0; c < cpus; ++c)
            specs.push_back({ 100 + c, 0, c, 0 });
        install(specs, cpus);
        // Fresh records clear any failure_time left by an earlier case. The vector may reallocate,
        // so app gets its data pointer afterwards.
        records.assign(size_t(threads), PerThreadState{});
        app->thread_data = records.data();
        app->thread_count = threads;
        random_init("LCG:1");
    }
    // cpu_info indices the thread was pinned to, in order.
    static std::vector<int> moves_of(pid_t tid)
    {
        std::lock_guard lock(pins_mutex);
        std::vector<int> v;
        for (auto [t, cpu] : pins)
            if (t == tid)
                v.push_back(cpu - 100);
        return v;
    }
    // Gives -1 when the thread was never pinned, which one of the barrier cases expects.
    static int last_move(pid_t tid)
    {
        std::vector<int> v = moves_of(tid);
        return v.empty() ? -1 : v.back();
    }
};
} // namespace

TEST_F(Schedulers, ModeChoosesThePolicy)
{
    struct Case {
        int8_t mode;
        ForkMode fork;
        const char *kind;
    } cases[] = {
        { -1, ForkMode::fork_each_test, "queue" },
        { 1, ForkMode::no_fork, "queue" },
        { 2, ForkMode::fork_each_test, "barrier" },
        { 3, ForkMode::child_exec_each_test, "random" },
        { 0, ForkMode::fork_each_test, "none" },
        { 1, ForkMode::exec_each_test, "none" },     // each executed child makes its own
        { 2, ForkMode::exec_each_test, "none" },
    };
    ForkMode saved_fork = app->fork_mode;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.mode));
        // The previous pass deleted its scheduler but left the pointer. Cleared here, a mode that
        // creates nothing reads as "none" instead of as a dangling object.
        device_scheduler = nullptr;
        app->fork_mode = c.fork;
        make_device_scheduler(c.mode);
        const char *kind = !device_scheduler                                          ? "none"
            : dynamic_cast<QueueDeviceScheduler *>(device_scheduler)                   ? "queue"
            : dynamic_cast<BarrierDeviceScheduler *>(device_scheduler)                 ? "barrier"
            : dynamic_cast<RandomDeviceScheduler *>(device_scheduler)                  ? "random"
                                                                                      : "other";
        EXPECT_STREQ(kind, c.kind);
        if (auto *b = dynamic_cast<BarrierDeviceScheduler *>(device_scheduler)) {
            EXPECT_EQ(b->group_size, 2);
            // Groups are not built on creation but at the first move.
            EXPECT_TRUE(b->groups.empty());
        }
        delete device_scheduler;
    }
    device_scheduler = nullptr;
    // The fork mode belongs to the shared app state and the fixture does not restore it.
    app->fork_mode = saved_fork;
}

TEST_F(Schedulers, QueueHandsOutEveryCpuOncePerRound)
{
    setup(4, 4);
    QueueDeviceScheduler q;
    Worker w(0);
    std::vector<int> first_round, queue_after_first;
    for (int call = 0; call < 4; ++call) {
        w.run([&] { q.reschedule_to_next_device(); });
        // The first call fills and shuffles the queue; the copy shows that the next three calls
        // only walk along it.
        if (call == 0)
            queue_after_first = q.queue;
        else    // no reshuffle inside a round
            EXPECT_EQ(q.queue, queue_after_first);
    }
    first_round = moves_of(w.tid);
    EXPECT_EQ(first_round, queue_after_first);
    std::vector<int> sorted = first_round;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{ 0, 1, 2, 3 }));
    // The fourth of four CPUs wraps the cursor to 0, so the next call starts a new round.
    EXPECT_EQ(q.cursor, 0);

    w.run([&] { q.reschedule_to_next_device(); });
    EXPECT_EQ(q.cursor, 1);
    EXPECT_EQ(last_move(w.tid), q.queue[0]);
    // Only the contents are checked, not that the order changed, since a shuffle may give the same
    // order again.
    sorted = q.queue;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{ 0, 1, 2, 3 }));
}

TEST_F(Schedulers, QueueRoundIsSharedByAllThreads)
{
    setup(6, 3);
    QueueDeviceScheduler q;
    {
        // The inner scope joins all three workers before pins is read below without its lock.
        Worker a(0), b(1), c(2);
        Worker *all[] = { &a, &b, &c };
        for (Worker *w : all)
            w->post([&] { q.reschedule_to_next_device(); q.reschedule_to_next_device(); });
        for (Worker *w : all)
            w->wait();
    }
    // Three threads with two moves each use up exactly one round of six. A multiset shows a CPU
    // handed out twice as well as one left out.
    std::multiset<int> handed;
    for (auto [tid, cpu] : pins)
        handed.insert(cpu - 100);
    EXPECT_EQ(handed, (std::multiset<int>{ 0, 1, 2, 3, 4, 5 }));
}

TEST_F(Schedulers, QueueOverOneCpuAlwaysGivesIt)
{
    setup(1, 1);
    QueueDeviceScheduler q;
    Worker w(0);
    for (int i = 0; i < 3; ++i)
        w.run([&] { q.reschedule_to_next_device(); });
    EXPECT_EQ(moves_of(w.tid), (std::vector<int>{ 0, 0, 0 }));
}

TEST_F(Schedulers, RandomStaysWithinTheWindow)
{
    // The window is records 2..4 of a larger array.
    setup(8, 1);
    // Moving the window's start by 2 and limiting the count to 3 leaves indices 2, 3 and 4 of the
    // eight records.
    cpu_info_window += 2;
    app->cpu_count = 3;
    RandomDeviceScheduler r;
    Worker w(0);
    w.run([&] {
        // Random state is set up per thread, so this runs on the worker that will draw from it.
        random_init_thread(0);
        for (int i = 0; i < 200; ++i)
            r.reschedule_to_next_device();
        r.finish_reschedule();
    });
    std::set<int> seen;
    for (int m : moves_of(w.tid))
        seen.insert(m);
    // Exactly 200 pins for 200 moves also shows that finish_reschedule() pins nothing.
    EXPECT_EQ(moves_of(w.tid).size(), 200u);
    EXPECT_EQ(seen, (std::set<int>{ 2, 3, 4 }));
}

TEST_F(Schedulers, BarrierPairsSwapAndALoneMemberPassesAtOnce)
{
    setup(5, 5);
    BarrierDeviceScheduler s;
    Worker w0(0), w1(1), w4(4);
    // Alone in its group: passes and is pinned to its own CPU again.
    w4.run([&] { s.reschedule_to_next_device(); });
    EXPECT_EQ(moves_of(w4.tid), std::vector<int>{ 4 });
    // One thread's move builds the groups for all five threads, in pairs by thread number, with
    // the odd one left alone.
    ASSERT_EQ(s.groups.size(), 3u);
    EXPECT_EQ(s.groups[0].members, (std::vector<int>{ 0, 1 }));
    EXPECT_EQ(s.groups[1].members, (std::vector<int>{ 2, 3 }));
    EXPECT_EQ(s.groups[2].members, (std::vector<int>{ 4 }));

    for (int round = 1; round <= 3; ++round) {
        // Both members are posted before either is waited for; run() on the first would block for
        // ever on its absent partner.
        w0.post([&] { s.reschedule_to_next_device(); });
        w1.post([&] { s.reschedule_to_next_device(); });
        w0.wait();
        w1.wait();
        // Odd rounds swap the pair and even rounds swap it back: thread 0 goes to CPU 1, then 0,
        // then 1.
        EXPECT_EQ(last_move(w0.tid), round % 2 ? 1 : 0);
        EXPECT_EQ(last_move(w1.tid), round % 2 ? 0 : 1);
    }
    EXPECT_EQ(moves_of(w0.tid).size(), 3u);
}

TEST_F(Schedulers, BarrierPartnerLeavingAfterMeeting)
{
    struct Case {
        bool failed;
        std::vector<int> later_moves;
    } cases[] = {
        { false, { 0, 1, 0 } },    // its CPU stays in the rotation
        { true, { 1, 1, 1 } },     // its CPU left the rotation
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failed);
        setup(2, 2);
        // Each case starts new threads, and the system may reuse an old thread id, so earlier pins
        // could be counted for the wrong worker.
        pins.clear();
        BarrierDeviceScheduler s;
        Worker w0(0), w1(1);
        w0.post([&] { s.reschedule_to_next_device(); });
        w1.post([&] { s.reschedule_to_next_device(); });
        w0.wait();
        w1.wait();
        EXPECT_EQ(last_move(w0.tid), 1);
        // A non-zero failure_time marks the thread as failed; finish_reschedule() then takes its
        // current CPU out of the rotation. After the swap thread 1 is on CPU 0, so thread 0 stays
        // on CPU 1.
        records[1].failure_time = c.failed ? 1 : 0;
        w1.run([&] { s.finish_reschedule(); });
        for (int i = 0; i < 3; ++i)
            w0.run([&] { s.reschedule_to_next_device(); });
        std::vector<int> m = moves_of(w0.tid);
        // The first move is the meeting itself, already checked above, so it is skipped.
        EXPECT_EQ(std::vector<int>(m.begin() + 1, m.end()), c.later_moves);
        w0.run([&] { s.finish_reschedule(); });
        // Every thread of the run ended: the next run builds new groups.
        EXPECT_TRUE(s.groups.empty());
    }
}

TEST_F(Schedulers, BarrierMemberEndingReleasesItsWaitingPartner)
{
    setup(3, 3);
    BarrierDeviceScheduler s;
    Worker w0(0), w1(1), w2(2);
    w2.run([&] { s.reschedule_to_next_device(); });     // builds the groups
    w0.post([&] { s.reschedule_to_next_device(); });
    // Whether thread 0 is already waiting or arrives later, the result is the same. Thread 1 has
    // not failed, so its CPU remains available and thread 0 moves to it.
    w1.run([&] { s.finish_reschedule(); });
    w0.wait();      // would hang if the drop did not end the phase
    EXPECT_EQ(last_move(w0.tid), 1);
    EXPECT_TRUE(moves_of(w1.tid).empty());
}

TEST_F(Schedulers, BarrierDoesNotWaitForThreadsThatCannotArrive)
{
    struct Case {
        int cpus, threads;
        int early_thread;       // ends before anyone asks to move; -1: none
        bool early_failed;
        int caller;
        int expected_cpu;
    } cases[] = {
        { 2, 2, 1, false, 0, 1 },  // partner passed: its CPU is still in the rotation
        { 2, 2, 1, true, 0, 0 },   // partner failed: only the caller's own CPU
        { 4, 3, -1, false, 2, 2 }, // thread 3 never runs
        { 2, 4, -1, false, 3, -1 },// more threads than CPUs: thread 3 has no group
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpus << " cpus " << c.threads << " threads, early " << c.early_thread);
        setup(c.cpus, c.threads);
        pins.clear();
        BarrierDeviceScheduler s;
        Worker caller(c.caller);
        if (c.early_thread >= 0) {
            records[size_t(c.early_thread)].failure_time = c.early_failed ? 1 : 0;
            // Finishes and is joined before the caller moves, so the groups are built with this
            // thread already gone.
            Worker early(c.early_thread);
            early.run([&] { s.finish_reschedule(); });
            EXPECT_TRUE(s.groups.empty());
        }
        // Would hang here if the scheduler counted a thread that can't arrive.
        caller.run([&] { s.reschedule_to_next_device(); });
        EXPECT_EQ(last_move(caller.tid), c.expected_cpu);
    }
}

TEST_F(Schedulers, BarrierFinishBeforeAnyMoveChangesNothing)
{
    // With no groups built yet there is nothing to leave, so the call must neither create groups
    // nor pin a thread.
    setup(4, 4);
    BarrierDeviceScheduler s;
    Worker w(2);
    w.run([&] { s.finish_reschedule(); });
    EXPECT_TRUE(s.groups.empty());
    EXPECT_TRUE(pins.empty());
}

TEST_F(Schedulers, BarrierDoesNotWaitInASerialTest)
{
    setup(2, 2);
    TestDescriptor serial{};
    serial.flags = RunSerially;
    current_test = &serial;
    BarrierDeviceScheduler s;
    Worker w(0);
    w.run([&] { s.reschedule_to_next_device(); });     // would wait for thread 1 for ever
    // Cleared before the local descriptor goes out of scope; run() has returned, so the worker is
    // done with it.
    current_test = nullptr;
    // In a serial test the call returns without even pinning the caller to its own CPU.
    EXPECT_TRUE(pins.empty());
}
