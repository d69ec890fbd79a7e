#pragma once
// Recorded draw sequences: a seed text's values are a contract, so each
// random call is run from a set of seeds on the global slot and on a
// worker's slot, and the bytes it produced, with the state it left, are
// folded into one digest that must match the one recorded when the call
// was first written. A changed digest means changed test data for every
// logged seed.
#include "app_state.h"
#include "platform/platform.h"
#include "random.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

namespace random_sequences {

// Both engines with ordinary states, LCG states at, above and far above the
// modulus (the first step wraps in 64 bits), and the constant engine.
inline const char *const seeds[] = {
    "LCG:1",
    "LCG:48271",
    "LCG:2147483646",
    "LCG:2147483647",
    "LCG:2147483648",
    "LCG:4294967295",
    "LCG:18446744073709551615",
    "AES:00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
    "AES:ffffffffffffffffffffffffffffffff00000000000000000000000000000000",
    "AES:0f1e2d3c4b5a69788796a5b4c3d2e1f07766554433221100fedcba9876543210",
    "Constant:0x9e3779b9",
};

class Digest {
public:
    uint64_t value = 0xcbf29ce484222325;     // FNV-1a
    void bytes(const void *p, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i)
            value = (value ^ b[i]) * 0x100000001b3;
    }
    template <typename T> void add(const T &v) { bytes(&v, sizeof(v)); }
    // The 80-bit value, not the padding that follows it in memory.
    void add(const long double &v) { bytes(&v, 10); }
};

// The worker the worker-slot half of each run draws as.
constexpr int worker = 2;

// Runs draw(d) from every seed, once on the global slot and once as a worker
// whose slot was derived from it, and folds in each run's end state.
inline uint64_t sequence_digest(const std::function<void(Digest &)> &draw)
{
    // Four CPUs: two packages of one core with two threads each.
    cpu_info cpus[4] = {};
    for (int i = 0; i < 4; ++i) {
        cpus[i].cpu_number = i;
        cpus[i].package = int16_t(i / 2);
        cpus[i].thread = int8_t(i % 2);
    }
    cpu_info *saved_window = cpu_info_window;
    cpu_info_window = cpus;
    SharedMemory *saved_shmem = app->shmem;
    int saved_threads = app->thread_count;
    app->shmem = nullptr;
    app->thread_count = 4;
    Digest d;
    for (const char *seed : seeds) {
        thread_num = -1;
        random_init(seed);
        draw(d);
        std::string state = random_format_seed();
        d.bytes(state.data(), state.size());
        random_init_thread(worker);
        thread_num = worker;
        draw(d);
        d.bytes(app->random_engine->slot_for(worker)->bytes, sizeof(RandomStateSlot));
        thread_num = -1;
    }
    cpu_info_window = saved_window;
    app->shmem = saved_shmem;
    app->thread_count = saved_threads;
    return d.value;
}

struct Sequence {
    const char *name;
    uint64_t digest;
    std::function<void(Digest &)> draw;
};

// Checks every row; a mismatch prints the row as it would now be recorded.
inline void check_sequences(const Sequence *rows, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint64_t got = sequence_digest(rows[i].draw);
        EXPECT_EQ(got, rows[i].digest) << rows[i].name << ": now 0x" << std::hex << got;
    }
}

} // namespace random_sequences
