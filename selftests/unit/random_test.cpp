/*
 * Checks the random number engines and the functions that draw from them against values worked out
 * separately in the tests. A typical test passes a seed text to random_init, makes some draws, and
 * reads the resulting state back with random_format_seed. The tests share process-wide state:
 * app->random_engine, app->shmem, thread_num, random_cpu_has_aes and cpu_info_window. thread_num
 * picks the stream: -1 means the global slot, and a worker number means that worker's slot, which
 * random_init_thread seeds beforehand. Where the exact draws matter, Scripted swaps in an engine
 * that plays back queued values and logs the width of each request.
 */
#include "app_state.h"
#include "platform/platform.h"
#include "random.h"
#include "random_sequences.h"
#include "test_seams.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {
// The LCG's modulus, 2^31 - 1. One step is x * 48271 % M, so state 1 goes to 48271 and then to
// 48271 * 48271 - M = 182605794, a value many expectations below reuse.
constexpr uint64_t M = 2147483647;

class RandomTest : public ::testing::Test {
protected:
    // Raw storage that set_control presents as the shared memory block, so a test can set control
    // bits without creating the real mapping. The 64-byte alignment belongs to that cast.
    alignas(64) unsigned char block_storage[sizeof(SharedMemory)] = {};
    cpu_info cpus[4] = {};
    // Captured when the fixture is constructed, before SetUp points the global at cpus. The array
    // dies with the fixture, so TearDown has to put this pointer back.
    cpu_info *saved_window = cpu_info_window;
    // Starts a test with no shared memory and with thread_num at -1, so draws go to the global
    // state until the test picks a worker. The thread count of four matches the four CPUs
    // described below.
    void SetUp() override
    {
        app->thread_count = 4;
        app->shmem = nullptr;
        thread_num = -1;
        // Four CPUs: two packages of one core with two threads each.
        for (int i = 0; i < 4; ++i) {
            cpus[i].cpu_number = i;
            // Dividing by two gives packages 0, 0, 1, 1 and the remainder gives threads 0, 1, 0,
            // 1. No two CPUs share a package and thread pair, which the test for distinct worker
            // seeds depends on.
            cpus[i].package = int16_t(i / 2);
            cpus[i].core = 0;
            cpus[i].thread = int8_t(i % 2);
        }
        cpu_info_window = cpus;
    }
    // Runs even when an ASSERT leaves the test body early, so tests may change thread_num or
    // random_cpu_has_aes without cleaning up. The engine chosen by random_init is not restored
    // here; a test that draws has to set up its own.
    void TearDown() override
    {
        thread_num = -1;
        app->shmem = nullptr;
        random_cpu_has_aes = saved_aes;
        cpu_info_window = saved_window;
    }
    // Clears the whole block first, so the bits replace those of an earlier call instead of adding
    // to them.
    void set_control(uint32_t bits)
    {
        memset(block_storage, 0, sizeof(block_storage));
        app->shmem = reinterpret_cast<SharedMemory *>(block_storage);
        app->shmem->settings.random_control = bits;
    }
    bool (*saved_aes)() = random_cpu_has_aes;
};

// The status is the raw value from waitpid, so it needs the WIFEXITED family of macros to be read.
struct ChildResult {
    int status;
    std::string out, err;
};

// Takes over the stream and closes it. The rewind is needed because a forked child writes through
// the same open file description, which leaves the shared offset at the end of its output.
std::string slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Runs f in a forked child with its standard output and error captured.
template <typename F> ChildResult run_in_child(F f)
{
    FILE *out = tmpfile(), *err = tmpfile();
    // Text still buffered here would be copied into the child by fork and then flushed into the
    // capture file as if f had printed it.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        f();
        // _exit skips the stdio flush, so buffered output has to be pushed out first. Status 99
        // shows that f returned normally instead of ending the process itself.
        fflush(stdout);
        _exit(99);
    }
    int status = 0;
    // The files are read after the child has ended, so the captured text is complete.
    waitpid(pid, &status, 0);
    return { status, slurp(out), slurp(err) };
}

std::string engine_list = "  Constant\n  LCG\n  AES\n";

// Reference AESENC: ShiftRows, SubBytes, MixColumns, XOR with the key.
struct SoftAes {
    uint8_t sbox[256];
    // Multiplies in the AES field GF(2^8) by shift and add. When doubling pushes out the top bit,
    // the 0x1b term reduces the result: mul(0x80, 2) shifts to 0x100, keeps the low byte, and
    // gives 0x1b.
    static uint8_t mul(uint8_t a, uint8_t b)
    {
        uint8_t r = 0;
        while (b) {
            if (b & 1)
                r ^= a;
            a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
            b >>= 1;
        }
        return r;
    }
    // Derives the S-box instead of tabulating it: a brute-force search for the multiplicative
    // inverse, followed by the XOR of its four rotations and 0x63. Zero has no inverse and keeps
    // inv = 0, giving 0x63; for x = 1 the rotations combine to 0x1f and the entry is 0x7c.
    SoftAes()
    {
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            for (int y = 1; y < 256 && x; ++y)
                if (mul(uint8_t(x), uint8_t(y)) == 1)
                    inv = uint8_t(y);
            uint8_t s = inv;
            for (int i = 1; i <= 4; ++i)
                s ^= uint8_t((inv << i) | (inv >> (8 - i)));
            sbox[x] = s ^ 0x63;
        }
    }
    // Performs one round in place on a block stored by columns, with row r of column c at r + 4 *
    // c. Reading from column (c + r) % 4 does the row shift together with the substitution. The
    // temporary t is required because every output column mixes bytes from four different input
    // columns.
    void round(uint8_t st[16], const uint8_t key[16]) const
    {
        uint8_t t[16];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                t[r + 4 * c] = sbox[st[r + 4 * ((c + r) % 4)]];
        for (int c = 0; c < 4; ++c) {
            uint8_t *a = t + 4 * c;
            uint8_t b[4] = {
                uint8_t(mul(a[0], 2) ^ mul(a[1], 3) ^ a[2] ^ a[3]),
                uint8_t(a[0] ^ mul(a[1], 2) ^ mul(a[2], 3) ^ a[3]),
                uint8_t(a[0] ^ a[1] ^ mul(a[2], 2) ^ mul(a[3], 3)),
                uint8_t(mul(a[0], 3) ^ a[1] ^ a[2] ^ mul(a[3], 2)),
            };
            for (int r = 0; r < 4; ++r)
                st[r + 4 * c] = b[r] ^ key[r + 4 * c];
        }
    }
};

std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof(buf), "%02x", b[i]);
        s += buf;
    }
    return s;
}

// An engine that hands out queued values and records which draws were made.
class ScriptedEngine : public RandomEngineWrapper {
public:
    // Values are handed out from the front. Once the queue runs dry, next() returns 0, so a test
    // that cares just about the calls can pass an empty list.
    std::deque<uint64_t> values;
    // One token per request, such as "32 " or "128 ", in the order made. The trailing space is
    // part of the token and therefore of the expected strings.
    std::string calls;
    ScriptedEngine() : RandomEngineWrapper(ConstantEngine, 3) {}
    uint64_t next()
    {
        if (values.empty())
            return 0;
        uint64_t v = values.front();
        values.pop_front();
        return v;
    }
    // The seeding and state functions are stubs, since the draws below ignore the slot they are
    // given and take their values from the queue.
    size_t state_size() override { return 0; }
    std::string format_seed() override { return ""; }
    void parse_seed(const char *) override {}
    void seed_from_bytes(const uint8_t *) override {}
    void reseed_thread(RandomStateSlot *, uint32_t) override {}
    uint32_t generate32(RandomStateSlot *) override { calls += "32 "; return uint32_t(next()); }
    uint64_t generate48(RandomStateSlot *) override { calls += "48 "; return next() & 0xffffffffffff; }
    uint64_t generate64(RandomStateSlot *) override { calls += "64 "; return next(); }
    uint32_t generate31(RandomStateSlot *) override { calls += "31 "; return uint32_t(next()) & 0x7fffffff; }
    // Logs one request but consumes two queued values, the low half first. The low half is read in
    // its own statement because the operands of | may be evaluated in either order.
    __uint128_t generate128(RandomStateSlot *) override
    {
        calls += "128 ";
        uint64_t lo = next();
        return lo | __uint128_t(next()) << 64;
    }
};

// Installs a ScriptedEngine for the lifetime of the object and owns it. Two may be alive in one
// scope: they are destroyed in reverse order, so the inner one puts back the outer engine before
// the outer one puts back the original.
class Scripted {
public:
    ScriptedEngine *engine = new ScriptedEngine;
    RandomEngineWrapper *saved = app->random_engine;
    explicit Scripted(std::initializer_list<uint64_t> v)
    {
        engine->values.assign(v);
        app->random_engine = engine;
    }
    ~Scripted()
    {
        // The global pointer is switched back before the delete, so it does not refer to a freed
        // engine.
        app->random_engine = saved;
        delete engine;
    }
};
} // namespace

// The rows fix how numbers are parsed. Parsing stops at the first bad character ("12x" gives 12),
// a leading space or minus gives 0, and too large a value saturates. Constant also takes hex and
// octal, so 052 is 42 while 09 stops after the 0; it is formatted in decimal up to 255 and in hex
// above.
TEST_F(RandomTest, SeedTextsFormatBackAndGiveTheirFirstDraws)
{
    struct Case {
        const char *seed, *formatted;
        // For LCG, first32 joins the low 16 bits of two successive steps. From seed 48271 the
        // steps are 182605794 (low half 0x57e2) and 1291394886 (low half 0x1f46), giving
        // 0x1f4657e2.
        uint32_t first31, first32;
    } cases[] = {
        { "LCG:48271", "LCG:48271", 182605794, 0x1f4657e2 },
        { "LCG:1", "LCG:1", 48271, uint32_t((48271 & 0xffff) | (182605794ull << 16)) },
        { "LCG:0", "LCG:0", 0, 0 },
        { "LCG:12x", "LCG:12", uint32_t(12 * 48271 % M), 0 },
        { "LCG:abc", "LCG:0", 0, 0 },
        { "LCG: 5", "LCG:0", 0, 0 },
        { "LCG:99999999999999999999", "LCG:18446744073709551615", uint32_t(~0ull * 48271 % M), 0 },
        { "Constant:0x2a", "Constant:42", 42, 42 },
        { "Constant:0X2A", "Constant:42", 42, 42 },
        { "Constant:052", "Constant:42", 42, 42 },
        { "Constant:300", "Constant:0x12c", 300, 300 },
        { "Constant:255", "Constant:255", 255, 255 },
        { "Constant:256", "Constant:0x100", 256, 256 },
        { "Constant:0xffffffff", "Constant:0xffffffff", 0x7fffffff, 0xffffffff },
        { "Constant:99999999999", "Constant:0xffffffff", 0x7fffffff, 0xffffffff },
        { "Constant:09", "Constant:0", 0, 0 },
        { "Constant:-1", "Constant:0", 0, 0 },
        { "Constant: 7", "Constant:0", 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        random_init(c.seed);
        EXPECT_EQ(random_format_seed(), c.formatted);
        RandomEngineWrapper *e = app->random_engine;
        // generate31 moves the state on, so the slot is copied and put back; random32 then starts
        // from the same seed.
        RandomStateSlot saved = *e->global_slot();
        EXPECT_EQ(e->generate31(e->global_slot()), c.first31);
        *e->global_slot() = saved;
        // A first32 of 0 in an LCG row means the value is not checked, except for "LCG:0", where
        // the state stays at zero and 0 is the real answer. Constant rows are compared in full.
        if (c.first32 || strncmp(c.seed, "Constant", 8) == 0 || strcmp(c.seed, "LCG:0") == 0) {
            EXPECT_EQ(random32(), c.first32);
        }
    }
}

// Wide draws are built from several steps: two for 48 bits, three for 64, and two groups of three
// for 128. The three draws here use up x[0] to x[10] without a gap, and the last of these is the
// state that remains.
TEST_F(RandomTest, LcgDrawsCombineSuccessiveSteps)
{
    random_init("LCG:7");
    std::vector<uint64_t> x;
    uint64_t v = 7;
    for (int i = 0; i < 12; ++i)
        x.push_back(v = v * 48271 % M);
    // Takes 24 bits from each of the first two steps and 16 from the third; the shift by 48 pushes
    // the third step's higher bits out of the word.
    auto combine = [](uint64_t a, uint64_t b, uint64_t c) {
        return (a & 0xffffff) | ((b << 24) & 0xffffff000000) | (c << 48);
    };
    RandomEngineWrapper *e = app->random_engine;
    EXPECT_EQ(random64(), combine(x[0], x[1], x[2]));
    EXPECT_EQ(e->generate48(e->global_slot()), (x[3] & 0xffffff) | ((x[4] << 24) & 0xffffff000000));
    __uint128_t w = random128();
    EXPECT_EQ(uint64_t(w), combine(x[5], x[6], x[7]));
    EXPECT_EQ(uint64_t(w >> 64), combine(x[8], x[9], x[10]));
    EXPECT_EQ(random_format_seed(), "LCG:" + std::to_string(x[10]));
    EXPECT_EQ(e->state_size(), 8u);
}

// Each draw costs one full round, whatever its width. A 64-bit draw returns the first eight bytes
// of the new block and drops the rest, so the following 128-bit draw starts with another round
// instead of using the leftover half.
TEST_F(RandomTest, AesEngineStepsOneEncryptionRound)
{
    uint8_t s[16], k[16];
    for (int i = 0; i < 16; ++i) {
        s[i] = uint8_t(i * 17 + 3);
        k[i] = uint8_t(0xa5 ^ (i * 29));
    }
    std::string seed = "AES:" + hex(s, 16) + hex(k, 16);
    random_init(seed.c_str());
    EXPECT_EQ(random_format_seed(), seed);

    SoftAes aes;
    uint8_t ref[16];
    memcpy(ref, s, 16);
    aes.round(ref, k);
    uint64_t lo, hi;
    memcpy(&lo, ref, 8);
    memcpy(&hi, ref + 8, 8);
    EXPECT_EQ(random64(), lo);
    aes.round(ref, k);
    memcpy(&lo, ref, 8);
    memcpy(&hi, ref + 8, 8);
    __uint128_t w = random128();
    EXPECT_EQ(uint64_t(w), lo);
    EXPECT_EQ(uint64_t(w >> 64), hi);
    aes.round(ref, k);
    uint32_t lo32;
    memcpy(&lo32, ref, 4);
    RandomEngineWrapper *e = app->random_engine;
    EXPECT_EQ(e->generate31(e->global_slot()), lo32 & 0x7fffffff);
    // K never changes; S is the running block.
    EXPECT_EQ(random_format_seed(), "AES:" + hex(ref, 16) + hex(k, 16));
}

// A full seed is 64 hex digits, 32 for the state and then 32 for the key. Missing digits count as
// zero, digits past the 64th are ignored, and upper case is accepted but formatted as lower case.
TEST_F(RandomTest, AesSeedDigitsFillStateThenKey)
{
    std::string zeros(64, '0');
    struct Case {
        std::string data, formatted;
    } cases[] = {
        { "ab", "ab" + zeros.substr(2) },
        { "ABC", "abc" + zeros.substr(3) },      // odd count: high half only
        { "12zz34", "12" + zeros.substr(2) },     // stops at a non-digit
        { std::string(64, 'f') + "0123", std::string(64, 'f') },
    };
    for (const Case &c : cases) {
        std::string seed = "AES:" + c.data;
        SCOPED_TRACE(seed);
        random_init(seed.c_str());
        EXPECT_EQ(random_format_seed(), "AES:" + c.formatted);
    }
}

TEST_F(RandomTest, FormattedSeedRecreatesTheWorkerStreams)
{
    // What an exec'd child does with the text on its command line must give
    // each worker the same stream as a forked child inheriting the state.
    for (const char *seed : { "LCG", "AES", "Constant:0x9876", "LCG:123456" }) {
        SCOPED_TRACE(seed);
        random_init(seed);
        // This draw must leave no trace: random_restart_global returns to the seed as given. The
        // later random64 does move the state, so the formatted text describes a point in
        // mid-stream.
        random32();     // a pre-initialisation draw
        random_restart_global();
        random_advance_seed();
        random64();     // the test's init callback
        std::string text = random_format_seed();

        // Seeds worker 2, draws as that worker and then goes back to the global slot. The braced
        // list is evaluated from left to right, which fixes the order of the three draws.
        auto worker_draws = [] {
            random_init_thread(2);
            thread_num = 2;
            std::vector<uint64_t> v{ random32(), random64(), uint64_t(random128() >> 64) };
            thread_num = -1;
            return v;
        };
        std::vector<uint64_t> forked = worker_draws();
        // Starts again from the text alone. Equal draws afterwards show that it carries everything
        // a worker's seed depends on in the global state.
        random_init(text.c_str());
        EXPECT_EQ(random_format_seed(), text);
        EXPECT_EQ(worker_draws(), forked);
    }
}

// From 48271, random64 takes three steps, the restart undoes them, and one advance gives
// 182605794. With RandomFixedSeed set, a further advance leaves that value as it is.
TEST_F(RandomTest, RestartAndAdvanceOfTheGlobalState)
{
    random_init("LCG:48271");
    random64();
    random_restart_global();
    EXPECT_EQ(random_format_seed(), "LCG:48271");
    random_advance_seed();
    EXPECT_EQ(random_format_seed(), "LCG:182605794");

    set_control(RandomFixedSeed);
    random_advance_seed();
    EXPECT_EQ(random_format_seed(), "LCG:182605794");
    EXPECT_EQ(random_global_seed_u32(), 182605794u);

    random_init("Constant:0x11223344");
    EXPECT_EQ(random_global_seed_u32(), 0x11223344u);
}

TEST_F(RandomTest, WorkersDrawFromTheirOwnSlots)
{
    // With this bit both workers start from the same state, so a and b can be compared although
    // worker 1 draws after worker 0.
    set_control(RandomUniformThreadSeed);
    random_init("LCG:1000");
    random_init_thread(0);
    random_init_thread(1);
    thread_num = 0;
    uint32_t a = random32();
    thread_num = 1;
    uint32_t b = random32();
    thread_num = 0;
    uint32_t a2 = random32();
    thread_num = -1;
    // Worker draws leave the global state alone, and equal seeds give
    // equal streams whatever the order of the draws.
    EXPECT_EQ(random_format_seed(), "LCG:1000");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, a2);
    // The slots are cache-line sized and aligned: no sharing between threads.
    RandomEngineWrapper *e = app->random_engine;
    // Four workers need more than four slots because worker n uses slots[n + 1], as the check for
    // worker 3 shows.
    EXPECT_EQ(e->slots.size(), 6u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->slots.data()) % 64, 0u);
    // Anything but a worker number draws from the global slot.
    EXPECT_EQ(e->slot_for(-1), e->global_slot());
    EXPECT_EQ(e->slot_for(~3), e->global_slot());
    EXPECT_EQ(e->slot_for(3), &e->slots[4]);
}

TEST_F(RandomTest, ThreadReseedPerEngine)
{
    // Constant and AES: the global slot with the value in every 32-bit word.
    for (const char *seed : { "Constant:0x01020304", "AES:00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0" }) {
        SCOPED_TRACE(seed);
        random_init(seed);
        RandomEngineWrapper *e = app->random_engine;
        // Fills the half of the slot that lies past the 32 bytes of AES state and key, so the loop
        // can tell that the XOR covers all sixteen words and not just the used ones.
        memset(e->global_slot()->bytes + 32, 0x5a, 32);
        e->reseed_thread(&e->slots[1], 0xdeadbeef);
        for (int w = 0; w < 16; ++w) {
            uint32_t g, t;
            memcpy(&g, e->global_slot()->bytes + 4 * w, 4);
            memcpy(&t, e->slots[1].bytes + 4 * w, 4);
            EXPECT_EQ(t, g ^ 0xdeadbeef) << w;
        }
    }

    // LCG: (v & 0x7ffffffe) XOR the global state advanced one step.
    random_init("LCG:48271");
    RandomEngineWrapper *e = app->random_engine;
    // Bit 0 of v is masked off, so 1 acts like 0. With v = 182605794 the XOR cancels to 0, which
    // an LCG could never leave, so 1 is stored instead.
    struct {
        uint32_t v;
        uint64_t x;
    } lcg[] = {
        { 0, 182605794 },
        { 0xffffffff, (0x7ffffffeull ^ 182605794) % M },
        { 1, 182605794 },
        { 182605794, 1 },       // s = 0 becomes 1
    };
    for (auto c : lcg) {
        e->reseed_thread(&e->slots[1], c.v);
        uint64_t x;
        memcpy(&x, e->slots[1].bytes, 8);
        EXPECT_EQ(x, c.x) << c.v;
    }
    // The step taken while reseeding is worked out on the side; the global state itself stays
    // where it was.
    EXPECT_EQ(random_format_seed(), "LCG:48271");
}

TEST_F(RandomTest, WorkerSeedsComeFromTheirCpusPlaceInTheTopology)
{
    random_init("LCG:48271");
    RandomEngineWrapper *e = app->random_engine;
    std::vector<uint64_t> seen;
    for (int i = 0; i < 4; ++i) {
        random_init_thread(i);
        uint64_t x;
        memcpy(&x, e->slots[size_t(i) + 1].bytes, 8);
        // 182605794 is the global state 48271 advanced by one step. The same masking and the same
        // replacement of 0 by 1 apply as in a direct reseed.
        uint64_t s = (cpu_topology_hash(i) & 0x7ffffffe) ^ 182605794;
        EXPECT_EQ(x, s % M ? s % M : 1) << i;
        for (uint64_t other : seen)
            EXPECT_NE(x, other) << i;
        seen.push_back(x);
    }

    random_init("Constant:0");
    // The pointer is fetched again because random_init has switched from the LCG to the Constant
    // engine. With a constant of 0 the XOR leaves the topology hash unchanged, so a draw shows it
    // directly.
    e = app->random_engine;
    random_init_thread(3);
    thread_num = 3;
    EXPECT_EQ(random32(), cpu_topology_hash(3));
}

// Constant and AES workers get an exact copy of the 64-byte global slot. An LCG worker instead
// starts one step on, at 182605794, so its first rand() is the step after that, 1291394886.
TEST_F(RandomTest, UniformThreadSeedStartsWorkersFromTheGlobalState)
{
    set_control(RandomUniformThreadSeed);
    for (const char *seed : { "Constant:0xabcdef", "AES:0123456789abcdef0123456789abcdef00000000000000001111111111111111" }) {
        SCOPED_TRACE(seed);
        random_init(seed);
        random_init_thread(3);
        RandomEngineWrapper *e = app->random_engine;
        EXPECT_EQ(memcmp(e->slots[4].bytes, e->global_slot()->bytes, 64), 0);
    }
    random_init("LCG:48271");
    random_init_thread(3);
    thread_num = 3;
    EXPECT_EQ(uint32_t(rand()), uint32_t(uint64_t(182605794) * 48271 % M));
}

// A request for help succeeds with status 0 and prints the list on standard output, while a bad
// text reports on standard error. Names must match exactly, including case and length, and a path
// that does not exist gets the same message as a misspelt name.
TEST_F(RandomTest, HelpAndInvalidSeedTexts)
{
    for (const char *text : { "help", "list" }) {
        testing::internal::CaptureStdout();
        RandomInit r = random_init(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), engine_list);
        EXPECT_FALSE(r.ready) << text;
        EXPECT_EQ(r.exit_status, 0) << text;
    }
    for (const char *text : { "lcg:1", "LCGX", "Constantly", "Const", "", "AES2:00", "/nonexistent/seed" }) {
        testing::internal::CaptureStderr();
        RandomInit r = random_init(text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(program_invocation_name) +
                  ": invalid random engine seed '" + text + "'. Available engines are:\n" + engine_list);
        EXPECT_FALSE(r.ready) << text;
        EXPECT_EQ(r.exit_status, 64) << text;
    }
}

TEST_F(RandomTest, AesUnavailable)
{
    // A lambda without captures converts to the plain function pointer this hook needs. The engine
    // list still names AES; only the first sentence of the message differs from that for an
    // unknown name.
    random_cpu_has_aes = [] { return false; };
    testing::internal::CaptureStderr();
    RandomInit r = random_init("AES:00");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(program_invocation_name) +
              ": engine type 'AES' not available on this system. Available engines are:\n" + engine_list);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.exit_status, 64);
    // Without a seed the choice falls on the LCG without taking a byte.
    random_init(nullptr);
    EXPECT_EQ(random_format_seed().substr(0, 4), "LCG:");
}

TEST_F(RandomTest, KernelStartupBytesSeedNamedEnginesWithoutData)
{
    // AT_RANDOM is the address of 16 random bytes that the kernel supplies at program start. They
    // stay the same for the life of the process, so the test can work out the seed itself.
    const uint8_t *aux = reinterpret_cast<const uint8_t *>(getauxval(AT_RANDOM));
    uint32_t s;
    memcpy(&s, aux, 4);
    // A remainder of 0, as from s = 2147483647, becomes 1 so that the LCG does not stick at zero.
    // An explicit "LCG:0" is not changed in this way.
    uint64_t x = s % M ? s % M : 1;
    for (const char *text : { "LCG", "LCG:" }) {
        random_init(text);
        EXPECT_EQ(random_format_seed(), "LCG:" + std::to_string(x)) << text;
    }
    // The 16 bytes fill the AES state, and their complement serves as the key.
    uint8_t inv[16];
    for (int i = 0; i < 16; ++i)
        inv[i] = uint8_t(~aux[i]);
    random_init("AES");
    EXPECT_EQ(random_format_seed(), "AES:" + hex(aux, 16) + hex(inv, 16));
    random_init("Constant:");
    EXPECT_EQ(random_global_seed_u32(), s);
}

TEST_F(RandomTest, SeedFiles)
{
    char dir[] = "/tmp/velmora-seed-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    auto write_file = [&](const char *name, std::vector<uint8_t> bytes) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    };
    std::vector<uint8_t> bytes(20);
    for (int i = 0; i < 20; ++i)
        bytes[i] = uint8_t(0x40 + i);
    // Points into the vector, so bytes may be edited but not resized while this is in use.
    const uint8_t *seed16 = bytes.data() + 1;      // after the choice byte
    uint8_t inv[16];
    for (int i = 0; i < 16; ++i)
        inv[i] = uint8_t(~seed16[i]);
    // The LCG takes four bytes in little-endian order. Here they are 0x41 to 0x44, so s is
    // 0x44434241, or 1145258561, which is already below M.
    uint32_t s;
    memcpy(&s, seed16, 4);

    bytes[0] = 0x02;        // bit 1: AES
    random_init(write_file("aes", bytes).c_str());
    EXPECT_EQ(random_format_seed(), "AES:" + hex(seed16, 16) + hex(inv, 16));
    // 0xfd has every bit set except bit 1 and 0x02 has just that bit, so the pair shows that no
    // other bit influences the choice.
    bytes[0] = 0xfd;        // bit 1 clear: LCG
    random_init(write_file("lcg", bytes).c_str());
    EXPECT_EQ(random_format_seed(), "LCG:" + std::to_string(s % M));

    // Without AES instructions no choice byte is taken.
    random_cpu_has_aes = [] { return false; };
    // The file still begins with 0xfd, but that byte now belongs to the seed: s is read from
    // offset 0 and becomes 0x434241fd.
    random_init(write_file("noaes", bytes).c_str());
    memcpy(&s, bytes.data(), 4);
    EXPECT_EQ(random_format_seed(), "LCG:" + std::to_string(s % M));
    random_cpu_has_aes = saved_aes;

    // A file is read even when its name is a seed text.
    std::string named = write_file("LCG:5", bytes);
    // The change of directory happens in a child, so the working directory of the test process
    // stays as it was. Output equal to "LCG:5" would mean the text had been taken as a seed and
    // the file ignored.
    ChildResult r = run_in_child([&] {
        if (chdir(dir) == 0)
            random_init("LCG:5");
        printf("%s", random_format_seed().c_str());
    });
    EXPECT_NE(r.out, "LCG:5");
    EXPECT_EQ(r.out.substr(0, 4) == "LCG:" || r.out.substr(0, 4) == "AES:", true) << r.out;

    // Unreadable seeds end the program with 74.
    auto unreadable = [](const std::string &path) {
        testing::internal::CaptureStderr();
        RandomInit init = random_init(path.c_str());
        EXPECT_FALSE(init.ready) << path;
        EXPECT_EQ(init.exit_status, 74) << path;
        return testing::internal::GetCapturedStderr();
    };
    // The choice byte 2 selects AES, which needs 16 bytes, and just five follow.
    std::string shortf = write_file("short", { 2, 1, 2, 3, 4, 5 });
    EXPECT_EQ(unreadable(shortf), std::string(program_invocation_name) + ": could not read from " + shortf +
              ": File too short\n");
    // Whether or not the choice byte is read first, each says why.
    std::string empty = write_file("empty", {});
    std::string is_dir = std::string(": ") + strerror(EISDIR) + "\n";
    for (bool aes : { true, false }) {
        // The two lambdas have different types, so the unary plus turns both into function
        // pointers to give the conditional a common type.
        random_cpu_has_aes = aes ? +[] { return true; } : +[] { return false; };
        EXPECT_EQ(unreadable(empty), std::string(program_invocation_name) + ": could not read from " + empty +
                  ": File too short\n") << aes;
        // A directory can be opened for reading, but the read fails with EISDIR, so the message
        // carries the system's error text instead of "File too short".
        EXPECT_EQ(unreadable(dir), std::string(program_invocation_name) + ": could not read from " + dir + is_dir)
                << aes;
    }

    // rmdir works on an empty directory only, so a file added to this test has to be listed here
    // as well.
    for (const char *n : { "aes", "lcg", "noaes", "LCG:5", "short", "empty" })
        unlink((std::string(dir) + "/" + n).c_str());
    rmdir(dir);
}

TEST_F(RandomTest, ScaledFloatsUseTheDocumentedBits)
{
    {
        // A float uses the low 24 bits of the draw. All ones give the largest value below 1,
        // 0x800000 is one half and scales to 1.5, and 0x1000000 has just bit 24 set, which is not
        // used, giving 0.
        Scripted s({ 0xffffffff, 0x800000, 0x1000000 });
        EXPECT_EQ(frandomf_scale(1.0f), float(0xffffff) * 0x1p-24f);
        EXPECT_EQ(frandomf_scale(3.0f), 1.5f);
        EXPECT_EQ(frandomf_scale(1.0f), 0.0f);
        EXPECT_EQ(s.engine->calls, "32 32 32 ");
    }
    {
        // A double uses the low 53 bits, so 1 << 52 is one half and 1 << 53 contributes nothing. A
        // long double uses all 64, so 1 << 63 is one half.
        Scripted s({ ~0ull, 1ull << 52, 1ull << 53, 1ull << 63, ~0ull });
        EXPECT_LT(frandom_scale(1.0), 1.0);
        EXPECT_EQ(frandom_scale(2.0), 1.0);
        EXPECT_EQ(frandom_scale(1.0), 0.0);
        EXPECT_EQ(frandoml_scale(1.0L), 0.5L);
        EXPECT_EQ(frandoml_scale(1.0L), (long double)~0ull * 0x1p-64L);
        EXPECT_EQ(s.engine->calls, "64 64 64 64 64 ");
    }
    random_init("Constant:0xffffffff");
    EXPECT_LT(frandomf(), 1.0f);
    EXPECT_LT(drand48(), 1.0);
}

// One draw of the smallest sufficient width covers up to 16 bytes, and longer buffers take one
// 128-bit draw for each started block, so 100 bytes need seven. Even length 0 makes a 32-bit draw,
// which matters because it moves the stream.
TEST_F(RandomTest, MemsetRandomDrawCounts)
{
    struct Case {
        size_t length;
        const char *calls;
    } cases[] = {
        { 0, "32 " }, { 3, "32 " }, { 4, "32 " }, { 5, "64 " }, { 8, "64 " }, { 9, "128 " },
        { 15, "128 " }, { 16, "128 " }, { 17, "128 128 " }, { 20, "128 128 " }, { 32, "128 128 " },
        { 33, "128 128 128 " }, { 100, "128 128 128 128 128 128 128 " },
    };
    for (const Case &c : cases) {
        Scripted s({});
        // The extra byte is a guard behind the buffer, and it also gives length 0 a real address
        // to pass.
        std::vector<uint8_t> buf(c.length + 1, 0xee);
        EXPECT_EQ(memset_random(buf.data(), c.length), buf.data());
        EXPECT_EQ(s.engine->calls, c.calls) << c.length;
        EXPECT_EQ(buf[c.length], 0xee) << "wrote past the end, length " << c.length;
    }

    // Bytes come little-endian; the last 16-byte value ends at the buffer's end.
    Scripted s({ 0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x1716151413121110, 0x1f1e1d1c1b1a1918 });
    uint8_t buf[20];
    memset_random(buf, 20);
    // The second block is written at offset 20 - 16 = 4, over the tail of the first. Four bytes of
    // the first draw survive, followed by all sixteen of the second.
    uint8_t expect[20] = { 0, 1, 2, 3, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f };
    EXPECT_EQ(memcmp(buf, expect, 20), 0);
    Scripted t({ 0x44332211 });
    uint8_t three[4] = { 0, 0, 0, 0x99 };
    memset_random(three, 3);
    EXPECT_EQ(three[0], 0x11);
    EXPECT_EQ(three[2], 0x33);
    EXPECT_EQ(three[3], 0x99);
}

// The engines' bulk fills must give the very bytes, and leave the very state,
// of one generate128 call per block: a run's data must not depend on how it
// was produced.
TEST_F(RandomTest, BulkFillMatchesOneDrawAtATime)
{
    // The LCG seeds include states at and above the modulus, which a seed text may set although a
    // step never produces them. 2147483647 falls to 0 at the first step, and 18446744073709551615
    // wraps in the 64-bit multiplication.
    const char *seeds[] = {
        "LCG:1", "LCG:12345", "LCG:2147483646", "LCG:2147483647", "LCG:18446744073709551615",
        "LCG:4294967296", "AES:00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
        "AES:ffffffffffffffffffffffffffffffff00000000000000000000000000000000", "Constant:0xdeadbeef",
    };
    const size_t counts[] = { 0, 1, 3, 4, 5, 8, 9, 1000, 4099 };
    for (const char *seed : seeds) {
        for (size_t count : counts) {
            random_init(seed);
            RandomEngineWrapper *e = app->random_engine;
            // Both fills work on copies, so they start from the same state and leave the global
            // slot untouched.
            RandomStateSlot bulk_slot = *e->global_slot(), single_slot = bulk_slot;
            std::vector<unsigned char> bulk(16 * count + 1, 0xee), single(16 * count + 1, 0xee);
            e->generate128_blocks(&bulk_slot, bulk.data(), count);
            // The qualified name bypasses virtual dispatch and runs the base class's version,
            // which serves as the reference for the engine's own fill.
            e->RandomEngineWrapper::generate128_blocks(&single_slot, single.data(), count);
            EXPECT_EQ(bulk, single) << seed << " count " << count;
            EXPECT_EQ(memcmp(&bulk_slot, &single_slot, e->state_size()), 0) << seed << " count " << count;
            // The state goes on as one draw at a time would have left it.
            EXPECT_TRUE(e->generate128(&bulk_slot) == e->generate128(&single_slot)) << seed;
        }
    }
}

// memset_random over the engines' fills: every length from one block to
// several groups, each ending with the last draw at the buffer's end.
TEST_F(RandomTest, MemsetRandomBytesFromTheEngineStream)
{
    for (const char *seed : { "LCG:987654321", "AES:0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdef0123456789abcdef" }) {
        for (size_t length = 16; length < 16 * 11; ++length) {
            random_init(seed);
            RandomEngineWrapper *e = app->random_engine;
            RandomStateSlot reference = *e->global_slot();
            std::vector<unsigned char> got(length + 1, 0xee);
            memset_random(got.data(), length);
            std::vector<unsigned char> want(length + 1, 0xee);
            size_t pos = 0;
            __uint128_t v = e->generate128(&reference);
            // The test is > 16 and not >=, so the final block is left to the copy below, which
            // ends at the buffer's end. At length 33 the loop writes at 0 and 16, and the third
            // draw goes to offset 17.
            while (length - pos > 16) {
                memcpy(want.data() + pos, &v, 16);
                pos += 16;
                v = e->generate128(&reference);
            }
            memcpy(want.data() + length - 16, &v, 16);
            EXPECT_EQ(got, want) << seed << " length " << length;
            EXPECT_EQ(memcmp(e->global_slot(), &reference, e->state_size()), 0) << seed << " length " << length;
        }
    }
}

// Each draw, modulo the number of candidates left, picks a position, and the last candidate moves
// into the gap. With 10 bits and draws 3 and 9, the first picks bit 3 and moves 9 there; then 9 %
// 9 = 0 picks bit 0, giving 0x9. With draws 3 and 3 the second finds 9, giving 0x208. No draw is
// made when the count is 0 or covers all the bits.
TEST_F(RandomTest, SetRandomBits)
{
    struct Case {
        unsigned count, nbits;
        std::initializer_list<uint64_t> draws;
        uint64_t result;
        const char *calls;
    } cases[] = {
        { 3, 3, {}, 0x7, "" },
        { 0, 10, {}, 0, "" },
        { 64, 64, {}, ~0ull, "" },
        { 100, 100, {}, ~0ull, "" },
        { 70, 10, {}, 0x3ff, "" },
        { 0, 0, {}, 0, "" },
        { 2, 10, { 3, 9 }, 0x9, "32 32 " },         // candidate 3 is replaced by 9
        { 2, 10, { 3, 3 }, 0x208, "32 32 " },
        { 1, 64, { 63 }, 1ull << 63, "32 " },
        { 1, 80, { 63 }, 1ull << 63, "32 " },         // clamped to 64 bits
        { 3, 5, { 4, 4, 4 }, 0x13, "32 32 32 " },       // bits 4, 0, then candidate 1
    };
    for (const Case &c : cases) {
        Scripted s(c.draws);
        EXPECT_EQ(set_random_bits(c.count, c.nbits), c.result) << c.count << "/" << c.nbits;
        EXPECT_EQ(s.engine->calls, c.calls) << c.count << "/" << c.nbits;
    }

    random_init("LCG:99");
    for (int i = 0; i < 1000; ++i) {
        // The count runs from 0 to 10 and nbits from 10 to 64, so the count never exceeds the
        // width and the number of set bits must match it exactly.
        unsigned count = unsigned(i % 11), nbits = 10 + unsigned(i % 55);
        uint64_t m = set_random_bits(count, nbits);
        ASSERT_EQ(__builtin_popcountll(m), int(count));
        // Shifting a 64-bit value by 64 is undefined, so the full width is left out.
        if (nbits < 64) {
            ASSERT_EQ(m >> nbits, 0u);
        }
    }
}

TEST_F(RandomTest, CLibraryRandomFunctionsUseTheEngine)
{
    // One function for both, and it is the one every library in the
    // process finds.
    EXPECT_EQ(reinterpret_cast<void *>(&rand), reinterpret_cast<void *>(&random));
    // RTLD_DEFAULT searches in the order the dynamic linker uses, so this finds the definition
    // that shared libraries get too.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "rand"), reinterpret_cast<void *>(&rand));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "srand"), reinterpret_cast<void *>(&srand));

    // The low 31 bits of 0x80000001 are 1, which the non-negative functions return. mrand48 and
    // jrand48 read all 32 bits as signed, giving -2147483647.
    random_init("Constant:0x80000001");
    unsigned short xsubi[3] = { 1, 2, 3 };
    EXPECT_EQ(rand(), 1);
    EXPECT_EQ(random(), 1);
    EXPECT_EQ(lrand48(), 1);
    EXPECT_EQ(nrand48(xsubi), 1);
    EXPECT_EQ(mrand48(), -2147483647L);
    EXPECT_EQ(jrand48(xsubi), -2147483647L);
    EXPECT_EQ(erand48(xsubi), drand48());
    EXPECT_EQ(xsubi[0], 1);
    EXPECT_EQ(xsubi[1], 2);
    EXPECT_EQ(xsubi[2], 3);

    random_init("LCG:48271");
    EXPECT_EQ(rand(), 182605794);

    // The standard library's random device draws from the engine too.
    random_init("Constant:0x1234");
    std::random_device rd;
    EXPECT_EQ(rd(), 0x1234u);
}

// EXPECT_EXIT runs its statement in a child process, so the abort does not end the test program.
// The fixture is not needed because no draw is made.
TEST(RandomDeathTest, SeedingFunctionsAbort)
{
    EXPECT_EXIT(srand(1), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(srandom(1), ::testing::KilledBySignal(SIGABRT), "");
    static struct random_data rd;
    EXPECT_EXIT(srandom_r(1, &rd), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(srand48(1), ::testing::KilledBySignal(SIGABRT), "");
}

// Every value of every call stays what it was for the same seed.
TEST_F(RandomTest, DrawsRepeatTheirRecordedSequences)
{
    using random_sequences::Digest;
    constexpr int n = 300;
    // Wraps a draw function into one that feeds n results to the digest. The recorded values of
    // the rows built this way therefore depend on n as well as on the engine.
    auto each = [](auto call) {
        return [call](Digest &d) {
            for (int i = 0; i < n; ++i)
                d.add(call());
        };
    };
    unsigned short xsubi[3] = { 1, 2, 3 };
    const random_sequences::Sequence rows[] = {
        { "random32", 0xac2c3c17de038574, each(random32) },
        { "random64", 0x6a6e210d30967f54, each(random64) },
        { "random128", 0xe559e7bdf211efa1, each(random128) },
        { "frandomf_scale", 0x65f0722ca71de384, each([] { return frandomf_scale(3.5f); }) },
        { "frandom_scale", 0x96f04c9d7a0697c1, each([] { return frandom_scale(-2.25); }) },
        { "frandoml_scale", 0xda2f229803fd8ef4, each([] { return frandoml_scale(1.5L); }) },
        { "rand", 0x76175c808d3579da, each(rand) },
        { "random", 0x7bf21bb6e1546f1a, each(random) },
        { "lrand48", 0x7bf21bb6e1546f1a, each(lrand48) },
        { "nrand48", 0x7bf21bb6e1546f1a, each([&] { return nrand48(xsubi); }) },
        { "mrand48", 0x565042dd7b8d0080, each(mrand48) },
        { "jrand48", 0x565042dd7b8d0080, each([&] { return jrand48(xsubi); }) },
        { "drand48", 0x107aeb13dfecf582, each(drand48) },
        { "erand48", 0x107aeb13dfecf582, each([&] { return erand48(xsubi); }) },
        { "mixed widths", 0x58789760411981b4, each([] {
              // Alternating widths so that no call's leftover state hides.
              uint64_t v = random32();
              v ^= random64() * 3;
              v ^= uint64_t(rand()) << 7;
              return v ^ uint64_t(random128() >> 61);
          }) },
        { "memset_random", 0x75ca9414c959a2c6, [](Digest &d) {
              // Every length class at every alignment, with guard bytes
              // around each fill.
              static const size_t lengths[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 31, 32, 33,
                                                47, 48, 63, 64, 65, 95, 96, 97, 100, 127, 128, 129, 255,
                                                256, 257, 1000, 4097 };
              // The digest covers length + 48 bytes from the start of the buffer: 16 + offset
              // guard bytes before the fill and 32 - offset after it, at least 17. The 64 spare
              // bytes leave room for this at the longest length.
              std::vector<unsigned char> buf(4097 + 64);
              for (size_t offset = 0; offset < 16; ++offset)
                  for (size_t length : lengths) {
                      memset(buf.data(), 0xa5, buf.size());
                      memset_random(buf.data() + 16 + offset, length);
                      d.bytes(buf.data(), length + 48);
                  }
          } },
        { "set_random_bits", 0x62177692d766a1ab, [](Digest &d) {
              // Both loops run past 64 so that the clamping of too large widths and counts is
              // recorded too.
              for (unsigned nbits = 0; nbits <= 66; ++nbits)
                  for (unsigned count = 0; count <= 66; ++count)
                      d.add(set_random_bits(count, nbits));
              // The draws made, not just the masks.
              d.add(random32());
          } },
    };
    random_sequences::check_sequences(rows, std::size(rows));
    EXPECT_EQ(xsubi[0], 1);
}
