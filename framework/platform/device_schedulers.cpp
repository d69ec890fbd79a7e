// Moving a test's worker threads between the CPUs of the process.
#include "platform/device_schedulers.h"
#include "platform/topology.h"
#include "logging/logging.h"
#include "random.h"
#include "test_descriptor.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <type_traits>


void make_device_scheduler(int8_t mode)
{
    // Each executed child builds its own.
    if (app->fork_mode == ForkMode::exec_each_test)
        return;
    // Modes -1 and 1 both give the queue policy. A value not listed, 0 among them, sets the
    // pointer to null.
    switch (mode) {
    case -1:
    case 1:
        device_scheduler = new QueueDeviceScheduler;
        break;
    case 2:
        device_scheduler = new BarrierDeviceScheduler;
        break;
    case 3:
        device_scheduler = new RandomDeviceScheduler;
        break;
    default:
        device_scheduler = nullptr;
        break;
    }
}

void move_thread_to_device(int tid, int index)
{
    // An index outside the window is dropped without a warning; only a failed pin is logged.
    if (index < 0 || index >= num_cpus())
        return;
    int cpu = cpu_info_at(index)->cpu_number;
    if (!pin_to_cpu(cpu, pid_t(tid), nullptr))
        log_message(thread_num, "W> Failed to reschedule %d (%tu) to CPU %d", tid,
                    std::make_unsigned_t<ptrdiff_t>(pthread_self()), cpu);
}

void RandomDeviceScheduler::reschedule_to_next_device()
{
    // Also keeps the modulo below from dividing by zero.
    if (num_cpus() <= 0)
        return;
    unsigned i = unsigned(rand()) % unsigned(num_cpus());
    move_thread_to_device(0, int(i));
}

// Hands out CPU indices from one shuffled queue shared by the threads. Successive calls take
// successive entries, so an index comes up once per pass before any index repeats.
void QueueDeviceScheduler::reschedule_to_next_device()
{
    int i;
    {
        std::lock_guard lock(mutex);
        // Cursor 0 marks the start of a pass: the queue is filled the first time and shuffled anew
        // for each pass.
        if (cursor == 0) {
            if (queue.empty())
                for (int n = 0; n < num_cpus(); ++n)
                    queue.push_back(n);
            // The engine works modulo 2147483647, so the seed is brought into the range 1 to
            // 2147483646.
            uint32_t seed = random32() % 2147483647u;
            std::minstd_rand generator(seed ? seed : 1);
            std::shuffle(queue.begin(), queue.end(), generator);
        }
        if (queue.empty())
            return;
        i = queue[size_t(cursor)];
        if (size_t(++cursor) == queue.size())
            cursor = 0;
    }
    // The pin happens after the lock is released, so a system call does not hold up other threads
    // taking their entry.
    move_thread_to_device(0, i);
}

// Must run on the worker itself, since gettid names the calling thread.
static int own_tid()
{
    int tid = thread_state_for(thread_num)->worker.tid;
    return tid ? tid : int(gettid());
}

// Groups of consecutive thread numbers over the threads that can take part:
// those that have a CPU of their own. A thread that already ended is not
// waited for; its CPU stays in the rotation unless it failed.
void BarrierDeviceScheduler::build_groups()
{
    int n = std::min(thread_count(), num_cpus());
    // With five eligible threads and a group size of 2 the groups are {0,1}, {2,3} and {4}; the
    // barrier of the last one expects a single arrival and never blocks.
    for (int first = 0; first < n; first += group_size) {
        int size = std::min(group_size, n - first);
        BarrierGroup g;
        auto ended = [&](int t) { return size_t(t) < ended_early.size() ? ended_early[size_t(t)] : 0; };
        for (int t = first; t < first + size; ++t) {
            if (ended(t) == 0) {
                g.members.push_back(t);
                g.cpus.push_back(t);
            }
        }
        // A second pass puts the CPUs of passed threads behind those of the members, so that
        // cpus[k] starts out as the CPU of members[k]. Threads marked 2 enter neither list, which
        // drops their CPU.
        for (int t = first; t < first + size; ++t)
            if (ended(t) == 1)
                g.cpus.push_back(t);
        g.tids.assign(g.members.size(), 0);
        // The barrier expects one arrival per member. Its completion step finds the group by
        // index, because groups may reallocate while it grows; groups.size() is the index this
        // group gets below.
        g.barrier = std::make_unique<std::barrier<Rotation>>(ptrdiff_t(g.members.size()),
                                                             Rotation{ this, groups.size() });
        groups.push_back(std::move(g));
    }
}

void BarrierDeviceScheduler::reschedule_to_next_device()
{
    // A serial test runs its thread numbers one after the other on one
    // thread: a partner can never arrive while this one waits.
    if (thread_num < 0 || (current_test && current_test->run_mode() == RunSerially))
        return;
    std::barrier<Rotation> *barrier;
    {
        std::lock_guard lock(mutex);
        if (groups.empty())
            build_groups();
        size_t g = size_t(thread_num / group_size);
        if (g >= groups.size())
            return;
        BarrierGroup &group = groups[g];
        auto it = std::find(group.members.begin(), group.members.end(), thread_num);
        if (it == group.members.end())
            return;
        size_t pos = size_t(it - group.members.begin());
        // Registering before arriving means that when the barrier completes, rotate finds the tid
        // of each member that waited.
        if (group.tids[pos] == 0)
            group.tids[pos] = own_tid();
        barrier = group.barrier.get();
    }
    // Waits without the mutex: the completion step calls rotate, which locks it, and the partners
    // need it to get this far.
    barrier->arrive_and_wait();
}

void BarrierDeviceScheduler::finish_reschedule()
{
    if (thread_num < 0)
        return;
    std::barrier<Rotation> *barrier = nullptr;
    bool last;
    {
        std::lock_guard lock(mutex);
        bool failed = thread_state_for(thread_num)->failure_time > 0;
        if (groups.empty()) {
            if (ended_early.size() <= size_t(thread_num))
                ended_early.resize(size_t(thread_num) + 1);
            // No barrier exists yet, so the outcome is only noted for build_groups to use.
            ended_early[size_t(thread_num)] = failed ? 2 : 1;
        } else if (size_t g = size_t(thread_num / group_size); g < groups.size()) {
            BarrierGroup &group = groups[g];
            auto it = std::find(group.members.begin(), group.members.end(), thread_num);
            if (it != group.members.end()) {
                size_t pos = size_t(it - group.members.begin());
                // The member and its tid leave together, so both lists stay aligned by position.
                group.members.erase(it);
                group.tids.erase(group.tids.begin() + ptrdiff_t(pos));
                // The members' own CPUs come first, in member order: a
                // passing thread's CPU stays in the rotation behind them.
                auto cpu = group.cpus.begin() + ptrdiff_t(pos);
                // If members {0,1} hold cpus {0,1} and thread 0 passes, members becomes {1} and
                // cpus {1,0}: thread 1 keeps its CPU and CPU index 0 waits behind it.
                if (failed)
                    group.cpus.erase(cpu);
                else
                    std::rotate(cpu, cpu + 1, group.cpus.end());
                barrier = group.barrier.get();
            }
        }
        last = ++ended_count >= thread_count();
    }
    if (barrier)
        barrier->arrive_and_drop();
    if (last) {
        // Every thread of this run has ended: the next run starts afresh.
        std::lock_guard lock(mutex);
        groups.clear();
        ended_early.clear();
        ended_count = 0;
    }
}

void BarrierDeviceScheduler::rotate(size_t g)
{
    std::vector<std::pair<int, int>> moves;
    {
        std::lock_guard lock(mutex);
        BarrierGroup &group = groups[g];
        // Shifts the assignment by one place: two members on {0,1} swap to {1,0}. CPUs beyond the
        // number of members sit out this round.
        if (!group.cpus.empty())
            std::rotate(group.cpus.begin(), group.cpus.begin() + 1, group.cpus.end());
        for (size_t p = 0; p < group.tids.size() && p < group.cpus.size(); ++p)
            moves.emplace_back(group.tids[p], group.cpus[p]);
    }
    // A tid of 0 would make move_thread_to_device pin the calling thread, so members that have not
    // registered are skipped.
    for (auto [tid, index] : moves)
        if (tid)
            move_thread_to_device(tid, index);
}
