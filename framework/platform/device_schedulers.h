#pragma once
// The policies that move a test's worker threads between the CPUs of the
// process while the test runs (--reschedule).
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DeviceScheduler {
public:
    virtual ~DeviceScheduler() = default;
    virtual void reschedule_to_next_device() = 0;
    virtual void finish_reschedule() = 0;
};
// Installs the scheduler --reschedule names (none for 0).
void make_device_scheduler(int8_t mode);

class QueueDeviceScheduler : public DeviceScheduler {
public:
    int cursor = 0;
    std::vector<int> queue;
    std::mutex mutex;

    void reschedule_to_next_device() override;
    void finish_reschedule() override {}
};

class RandomDeviceScheduler : public DeviceScheduler {
public:
    void reschedule_to_next_device() override;
    void finish_reschedule() override {}
};

class BarrierDeviceScheduler : public DeviceScheduler {
public:
    struct Rotation {
        BarrierDeviceScheduler *scheduler;
        size_t group;
        void operator()() noexcept { scheduler->rotate(group); }
    };
    struct BarrierGroup {
        std::unique_ptr<std::barrier<Rotation>> barrier;
        std::vector<int> members;   // thread numbers still running, in position order
        std::vector<int> tids;      // per member; 0 until it registers
        std::vector<int> cpus;      // cpu_info indices in rotation; members' first
    };

    int group_size = 2;
    std::vector<BarrierGroup> groups;
    std::mutex mutex;

    void reschedule_to_next_device() override;
    void finish_reschedule() override;

private:
    // Threads that ended before the groups were built (1 = passed, 2 = failed),
    // and how many threads of the current run have ended.
    std::vector<int8_t> ended_early;
    int ended_count = 0;

    void build_groups();
    void rotate(size_t group);
};

// Pins thread tid (0 = the caller) to cpu_info record index; logs a warning
// when that fails and leaves the thread where it was.
void move_thread_to_device(int tid, int index);
