#include "cpu_records_fixture.h"
#include "test_seams.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>

#include <string>
#include <thread>

namespace {
struct CapturedCall {
    int calls = 0;
    pid_t tid = -1;
    std::vector<uint64_t> mask;
};
CapturedCall captured;

int capture_affinity(pid_t tid, size_t bytes, const void *mask)
{
    ++captured.calls;
    captured.tid = tid;
    captured.mask.assign(static_cast<const uint64_t *>(mask), static_cast<const uint64_t *>(mask) + bytes / 8);
    return 0;
}

class Pinning : public CpuRecords {
protected:
    void SetUp() override
    {
        CpuRecords::SetUp();
        captured = {};
        set_affinity_call = capture_affinity;
    }
    void TearDown() override
    {
        set_affinity_call = saved_call;
        CpuRecords::TearDown();
    }
    int (*saved_call)(pid_t, size_t, const void *) = set_affinity_call;
};

std::string thread_name()
{
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

// Runs f on a thread of its own, so that names and affinities changed by
// the test do not leak into the test runner's thread.
template <typename F> void on_own_thread(F f)
{
    std::thread t(f);
    t.join();
}
} // namespace

TEST_F(Pinning, SingleCpuMaskIsSizedToTheCpu)
{
    struct Case {
        int cpu;
        std::vector<uint64_t> mask;
    } cases[] = {
        { 0, { 1 } },
        { 63, { uint64_t(1) << 63 } },
        { 64, { 0, 1 } },
        { 130, { 0, 0, 4 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cpu);
        captured = {};
        EXPECT_TRUE(pin_to_cpu(c.cpu, 1234, nullptr));
        EXPECT_EQ(captured.tid, 1234);
        EXPECT_EQ(captured.mask, c.mask);
    }
    captured = {};
    EXPECT_TRUE(pin_to_logical_processor(5, nullptr));
    EXPECT_EQ(captured.tid, 0);
    EXPECT_EQ(captured.mask, std::vector<uint64_t>{ 32 });
}

TEST_F(Pinning, NamesTheCallingThread)
{
    on_own_thread([this] {
        // CPU -1: renamed, affinity untouched.
        EXPECT_TRUE(pin_to_cpu(-1, 0, "velmora-test"));
        EXPECT_EQ(thread_name(), "velmora-test");
        EXPECT_EQ(captured.calls, 0);

        // A name given with another thread's id is not applied to anyone.
        EXPECT_TRUE(pin_to_cpu(2, 4321, "other"));
        EXPECT_EQ(thread_name(), "velmora-test");

        // The kernel keeps 15 characters.
        EXPECT_TRUE(pin_to_logical_processor(1, "a_very_long_thread_name"));
        EXPECT_EQ(thread_name(), "a_very_long_thr");

        install(std::vector<RecordSpec>{ { 3, 0, 0, 0 } });
        EXPECT_TRUE(pin_to_cpu_range(make_window(0, 1), "slice-name"));
        EXPECT_EQ(thread_name(), "slice-name");
    });
}

TEST_F(Pinning, RangeMaskHoldsTheWindowsCpus)
{
    install(std::vector<RecordSpec>{ { 0, 0, 0, 0 }, { 1, 0, 1, 0 }, { 2, 0, 2, 0 }, { 70, 0, 3, 0 },
                                     { 9, 0, 4, 0 }, { 3, 0, 5, 0 }, { 200, 0, 6, 0 } });
    EXPECT_TRUE(pin_to_cpu_range(make_window(4, 2), nullptr));
    EXPECT_EQ(captured.tid, 0);
    EXPECT_EQ(captured.mask, std::vector<uint64_t>{ (1u << 3) | (1u << 9) });

    EXPECT_TRUE(pin_to_cpu_range(make_window(2, 2), nullptr));
    EXPECT_EQ(captured.mask, (std::vector<uint64_t>{ 1u << 2, 1u << 6 }));

    // Indexes count from the process's window, not the array.
    cpu_info_window += 5;
    EXPECT_TRUE(pin_to_cpu_range(make_window(0, 2), nullptr));
    EXPECT_EQ(captured.mask, (std::vector<uint64_t>{ 8, 0, 0, 1u << 8 }));
}

TEST_F(Pinning, EmptyRangeIsRefused)
{
    set_affinity_call = saved_call;     // the kernel itself refuses the empty mask
    install(std::vector<RecordSpec>{ { 0, 0, 0, 0 } });
    for (int32_t count : { 0, -1 }) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pin_to_cpu_range(make_window(0, count), nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "sched_setaffinity: " + std::string(strerror(EINVAL)) + "\n");
    }
}

TEST_F(Pinning, RealPinningMovesTheThread)
{
    set_affinity_call = saved_call;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            last = i;
    ASSERT_GE(last, 0);
    on_own_thread([last] {
        ASSERT_TRUE(pin_to_logical_processor(last, nullptr));
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
        EXPECT_EQ(CPU_COUNT(&now), 1);
        EXPECT_TRUE(CPU_ISSET(last, &now));
        EXPECT_EQ(sched_getcpu(), last);
    });
}

namespace {
size_t kernel_mask_bytes;
uint64_t fake_high_cpu;
int fake_get_affinity(size_t bytes, void *mask)
{
    if (bytes < kernel_mask_bytes)
        return EINVAL;
    auto *w = static_cast<uint64_t *>(mask);
    w[0] = 0x5;
    w[fake_high_cpu / 64] |= uint64_t(1) << (fake_high_cpu % 64);
    return 0;
}
int failing_get_affinity(size_t, void *) { return EPERM; }
} // namespace

TEST(AmbientCpuSet, GrowsPastTheKernelsMaskSize)
{
    struct Case {
        size_t kernel_bytes;
        uint64_t high_cpu;
        size_t words;
    } cases[] = {
        { 8, 700, 16 },
        { 128, 1023, 16 },
        { 129, 1500, 32 },
        { 1024, 8000, 128 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kernel_bytes);
        kernel_mask_bytes = c.kernel_bytes;
        fake_high_cpu = c.high_cpu;
        LogicalProcessorSet s;
        ASSERT_EQ(ambient_cpu_set_with(fake_get_affinity, s), 0);
        ASSERT_EQ(s.size(), c.words);
        EXPECT_EQ(s[0], 5u);
        EXPECT_TRUE(s[c.high_cpu / 64] & (uint64_t(1) << (c.high_cpu % 64)));
    }
}

TEST(AmbientCpuSet, OtherErrorsEndTheProgram)
{
    LogicalProcessorSet s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ambient_cpu_set_with(failing_get_affinity, s), 71);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "could not get the ambient CPU set with sched_getaffinity(): "), std::string::npos);
}

TEST(AmbientCpuSet, CountsTheRealSet)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int saved = app->cpu_count;
    LogicalProcessorSet s;
    ASSERT_EQ(init_ambient_cpu_set(s), 0);
    EXPECT_GE(s.size(), 16u);
    EXPECT_EQ(app->cpu_count, CPU_COUNT(&allowed));
    EXPECT_EQ(app->per_thread_data.size(), size_t(app->cpu_count));
    EXPECT_EQ(selected_cpu_count(), app->cpu_count);
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(bool(s[i / 64] & (uint64_t(1) << (i % 64))), bool(CPU_ISSET(i, &allowed))) << i;
    app->cpu_count = saved;
}
