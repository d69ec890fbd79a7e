// Random engines, seed texts and the random-data API.
#include "random.h"
#include "exit_status.h"
#include "random_stream.h"
#include "test_seams.h"

#include "app_state.h"
#include "owned_fd.h"
#include "platform/platform.h"

#include <cpuid.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <iterator>
#include <random>

namespace {
using lcg_engine = std::linear_congruential_engine<unsigned long, 48271, 0, 2147483647>;
constexpr uint64_t lcg_modulus = 2147483647;
constexpr uint64_t lcg_multiplier = 48271;

// Six LCG steps make one 128-bit draw; the bulk fill computes four at once
// from a^1 .. a^24 mod M.
constexpr size_t lcg_steps_per_block = 6;
constexpr size_t lcg_group_blocks = 4;
struct LcgJumpTable {
    uint64_t power[lcg_steps_per_block * lcg_group_blocks];
    constexpr LcgJumpTable() : power()
    {
        uint64_t v = 1;
        for (uint64_t &p : power)
            p = v = (v * lcg_multiplier) % lcg_modulus;
    }
};

const char *const engine_names[] = { "Constant", "LCG", "AES" };

bool cpuid_has_aes()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    return c & bit_AES;
}

uint32_t load_le32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Reads as much as it can; false on a read error (errno set).
bool read_fully(int fd, void *buf, size_t len, size_t *got)
{
    *got = 0;
    while (*got < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + *got, len - *got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        *got += size_t(n);
    }
    return true;
}

// Unsigned number with its base taken from its prefix, as strtoul would,
// but without skipping white space or accepting a sign; saturates.
template <typename T> T parse_prefixed_number(const char *s, bool prefixes)
{
    unsigned base = 10;
    if (prefixes && s[0] == '0') {
        if ((s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
            base = 16;
            s += 2;
        } else {
            base = 8;
        }
    }
    T value = 0;
    bool saturated = false;
    for (;; ++s) {
        unsigned digit;
        char c = *s;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        T next;
        if (__builtin_mul_overflow(value, T(base), &next) || __builtin_add_overflow(next, T(digit), &next))
            saturated = true;
        else
            value = next;
    }
    return saturated ? T(~T(0)) : value;
}

void xor_slot_words(RandomStateSlot *dst, const RandomStateSlot *src, uint32_t v)
{
    for (int i = 0; i < 16; ++i) {
        uint32_t w = load_le32(src->bytes + 4 * i) ^ v;
        memcpy(dst->bytes + 4 * i, &w, 4);
    }
}
} // namespace

bool (*random_cpu_has_aes)() = cpuid_has_aes;

struct constant_value_engine {
    uint32_t c;
};

struct aes_engine {
    uint8_t state[16];
    uint8_t key[16];
};

RandomEngineWrapper::~RandomEngineWrapper() = default;

void RandomEngineWrapper::generate128_blocks(RandomStateSlot *slot, unsigned char *out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        __uint128_t v = generate128(slot);
        memcpy(out + 16 * i, &v, 16);
    }
}

template <> class EngineWrapper<constant_value_engine> : public RandomEngineWrapper {
    static uint32_t &c(RandomStateSlot *s) { return reinterpret_cast<constant_value_engine *>(s->bytes)->c; }

public:
    explicit EngineWrapper(size_t n) : RandomEngineWrapper(ConstantEngine, n) { kind = ConstantKind; }
    size_t state_size() override { return sizeof(constant_value_engine); }
    std::string format_seed() override
    {
        uint32_t v = c(global_slot());
        char buf[16];
        snprintf(buf, sizeof(buf), v <= 255 ? "%u" : "0x%x", v);
        return buf;
    }
    void parse_seed(const char *data) override { c(global_slot()) = parse_prefixed_number<uint32_t>(data, true); }
    void seed_from_bytes(const uint8_t bytes[16]) override { c(global_slot()) = load_le32(bytes); }
    void reseed_thread(RandomStateSlot *slot, uint32_t v) override { xor_slot_words(slot, global_slot(), v); }
    uint32_t generate32(RandomStateSlot *s) override { return c(s); }
    uint64_t generate64(RandomStateSlot *s) override { return c(s) | uint64_t(c(s)) << 32; }
    uint64_t generate48(RandomStateSlot *s) override { return generate64(s) & 0xffffffffffff; }
    uint32_t generate31(RandomStateSlot *s) override { return c(s) & 0x7fffffff; }
    __uint128_t generate128(RandomStateSlot *s) override
    {
        uint64_t h = generate64(s);
        return h | __uint128_t(h) << 64;
    }
    void generate128_blocks(RandomStateSlot *s, unsigned char *out, size_t count) override
    {
        uint32_t v = c(s);
        for (size_t i = 0; i < 4 * count; ++i)
            memcpy(out + 4 * i, &v, 4);
    }
};

template <> class EngineWrapper<lcg_engine> : public RandomEngineWrapper {
    static uint64_t &x(RandomStateSlot *s) { return *reinterpret_cast<uint64_t *>(s->bytes); }
    // The product is formed in 64 bits, even for a parsed state above M.
    static uint64_t next(uint64_t v) { return (v * lcg_multiplier) % lcg_modulus; }
    static uint64_t step(RandomStateSlot *s) { return x(s) = next(x(s)); }
    static uint64_t from_seed_word(uint64_t s)
    {
        uint64_t v = s % lcg_modulus;
        return v ? v : 1;
    }
    static uint64_t combine3(uint64_t a, uint64_t b, uint64_t c)
    {
        return (a & 0xffffff) | ((b << 24) & 0xffffff000000) | (c << 48);
    }

public:
    explicit EngineWrapper(size_t n) : RandomEngineWrapper(LcgEngine, n) { kind = LcgKind; }
    size_t state_size() override { return sizeof(uint64_t); }
    std::string format_seed() override { return std::to_string(x(global_slot())); }
    void parse_seed(const char *data) override { x(global_slot()) = parse_prefixed_number<uint64_t>(data, false); }
    void seed_from_bytes(const uint8_t bytes[16]) override { x(global_slot()) = from_seed_word(load_le32(bytes)); }
    void reseed_thread(RandomStateSlot *slot, uint32_t v) override
    {
        uint64_t g = next(x(global_slot()));
        x(slot) = from_seed_word((v & 0x7ffffffe) ^ g);
    }
    uint32_t generate31(RandomStateSlot *s) override { return uint32_t(step(s)); }
    uint32_t generate32(RandomStateSlot *s) override
    {
        uint64_t a = step(s);
        uint64_t b = step(s);
        return uint32_t((a & 0xffff) | (b << 16));
    }
    uint64_t generate48(RandomStateSlot *s) override
    {
        uint64_t a = step(s);
        uint64_t b = step(s);
        return (a & 0xffffff) | ((b << 24) & 0xffffff000000);
    }
    uint64_t generate64(RandomStateSlot *s) override
    {
        uint64_t a = step(s);
        uint64_t b = step(s);
        uint64_t c = step(s);
        return combine3(a, b, c);
    }
    __uint128_t generate128(RandomStateSlot *s) override
    {
        uint64_t lo = generate64(s);
        uint64_t hi = generate64(s);
        return lo | __uint128_t(hi) << 64;
    }

    // One step at a time is a chain of dependent multiplications. With
    // x(n + j) = a^j x(n) mod M, four blocks (24 steps) are computed from one
    // state at once, and only their last step feeds the next group.
    void generate128_blocks(RandomStateSlot *s, unsigned char *out, size_t count) override
    {
        if (count && x(s) >= lcg_modulus) {
            // A parsed state above M wraps in 64 bits on its first step.
            __uint128_t v = generate128(s);
            memcpy(out, &v, 16);
            out += 16;
            --count;
        }
        uint64_t base = x(s);
        unsigned char *p = out;
#ifdef __AVX2__
        if (size_t groups = count / group_blocks) {
            base = wide_groups(p, groups, base);
            p += 16 * group_blocks * groups;
            count -= group_blocks * groups;
        }
#endif
        for (; count >= group_blocks; count -= group_blocks, p += 16 * group_blocks) {
            uint64_t t[steps_per_block * group_blocks];
            for (size_t j = 0; j < std::size(t); ++j)
                t[j] = mulmod(jump_table.power[j], base);
            store_blocks(p, t, group_blocks);
            base = t[std::size(t) - 1];
        }
        for (; count; --count, p += 16) {
            uint64_t t[steps_per_block];
            for (size_t j = 0; j < steps_per_block; ++j)
                t[j] = mulmod(jump_table.power[j], base);
            store_blocks(p, t, 1);
            base = t[steps_per_block - 1];
        }
        x(s) = base;
    }

private:
    static constexpr size_t steps_per_block = lcg_steps_per_block;
    static constexpr size_t group_blocks = lcg_group_blocks;
    static constexpr LcgJumpTable jump_table{};
    // a * b mod M for a, b < M, by folding at 31 bits (M = 2^31 - 1).
    static uint64_t mulmod(uint64_t a, uint64_t b)
    {
        uint64_t p = a * b;
        p = (p & lcg_modulus) + (p >> 31);
        p = (p & lcg_modulus) + (p >> 31);
        return p == lcg_modulus ? 0 : p;
    }
#ifdef __AVX2__
    // x * c mod M in each 64-bit lane, for x, c < M.
    static __m256i mulmod_lanes(__m256i x, __m256i c)
    {
        const __m256i m = _mm256_set1_epi64x(lcg_modulus);
        __m256i p = _mm256_mul_epu32(x, c);
        p = _mm256_add_epi64(_mm256_and_si256(p, m), _mm256_srli_epi64(p, 31));
        // p is below 2^32 now, so its low 32 bits hold it and the second
        // fold is "subtract M if that does not wrap": an unsigned minimum.
        return _mm256_min_epu32(p, _mm256_sub_epi32(p, m));
    }
    // groups groups of four blocks from base (below M); returns the state
    // after them. Step k of block b of a group sits in lane b of vector k,
    // so each lane moves on by a^24 on its own, the lanes' multiplications
    // do not wait for one another, and the blocks' bytes come out of
    // lane-wise shifts and masks. The six vectors are named, not an array,
    // so that they stay in registers instead of going through the stack.
    static uint64_t wide_groups(unsigned char *p, size_t groups, uint64_t base)
    {
        static_assert(steps_per_block == 6 && group_blocks == 4);
        const uint64_t *a = jump_table.power;
        // Step k + 1 of each block is step 1 of it times a^k.
        __m256i v0 = _mm256_set_epi64x(int64_t(mulmod(a[18], base)), int64_t(mulmod(a[12], base)),
                                       int64_t(mulmod(a[6], base)), int64_t(mulmod(a[0], base)));
        auto later = [&](size_t k) { return mulmod_lanes(v0, _mm256_set1_epi64x(int64_t(a[k - 1]))); };
        __m256i v1 = later(1), v2 = later(2), v3 = later(3), v4 = later(4), v5 = later(5);
        const __m256i jump = _mm256_set1_epi64x(int64_t(a[23]));
        const __m256i low = _mm256_set1_epi64x(0xffffff), middle = _mm256_set1_epi64x(0xffffff000000);
        auto combine = [&](__m256i a, __m256i b, __m256i c) {
            __m256i v = _mm256_or_si256(_mm256_and_si256(a, low), _mm256_and_si256(_mm256_slli_epi64(b, 24), middle));
            return _mm256_or_si256(v, _mm256_slli_epi64(c, 48));
        };
        for (size_t g = 0;; p += 16 * group_blocks) {
            __m256i lo = combine(v0, v1, v2), hi = combine(v3, v4, v5);
            __m256i even = _mm256_unpacklo_epi64(lo, hi), odd = _mm256_unpackhi_epi64(lo, hi);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_permute2x128_si256(even, odd, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), _mm256_permute2x128_si256(even, odd, 0x31));
            if (++g == groups)
                break;
            v0 = mulmod_lanes(v0, jump);
            v1 = mulmod_lanes(v1, jump);
            v2 = mulmod_lanes(v2, jump);
            v3 = mulmod_lanes(v3, jump);
            v4 = mulmod_lanes(v4, jump);
            v5 = mulmod_lanes(v5, jump);
        }
        return uint64_t(_mm256_extract_epi64(v5, 3));
    }
#endif
    static void store_blocks(unsigned char *p, const uint64_t *t, size_t blocks)
    {
        for (size_t b = 0; b < blocks; ++b, t += steps_per_block) {
            uint64_t lo = combine3(t[0], t[1], t[2]);
            uint64_t hi = combine3(t[3], t[4], t[5]);
            memcpy(p + 16 * b, &lo, 8);
            memcpy(p + 16 * b + 8, &hi, 8);
        }
    }
};

template <> class EngineWrapper<aes_engine> : public RandomEngineWrapper {
    static aes_engine *st(RandomStateSlot *s) { return reinterpret_cast<aes_engine *>(s->bytes); }
    // One AESENC round; the baseline build is compiled without AES, so the
    // instruction is enabled for this function only.
    __attribute__((target("aes,sse2"))) static void step(RandomStateSlot *s)
    {
        aes_engine *e = st(s);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e->state));
        __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e->key));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(e->state), _mm_aesenc_si128(v, k));
    }
    static uint64_t low64(RandomStateSlot *s)
    {
        uint64_t v;
        memcpy(&v, st(s)->state, 8);
        return v;
    }

public:
    explicit EngineWrapper(size_t n) : RandomEngineWrapper(AesEngine, n) { kind = AesKind; }
    size_t state_size() override { return sizeof(aes_engine); }
    std::string format_seed() override
    {
        static const char hex[] = "0123456789abcdef";
        std::string out;
        const unsigned char *b = global_slot()->bytes;
        for (size_t i = 0; i < sizeof(aes_engine); ++i) {
            out += hex[b[i] >> 4];
            out += hex[b[i] & 15];
        }
        return out;
    }
    void parse_seed(const char *data) override
    {
        // Digits fill S then K, high nibble first; the data ends at the
        // first character that is not a hexadecimal digit.
        unsigned char *b = global_slot()->bytes;
        for (size_t n = 0; n < 2 * sizeof(aes_engine); ++n) {
            char c = data[n];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = unsigned(c - 'A' + 10);
            else
                break;
            if (n % 2 == 0)
                b[n / 2] = uint8_t(d << 4);
            else
                b[n / 2] |= uint8_t(d);
        }
    }
    void seed_from_bytes(const uint8_t bytes[16]) override
    {
        aes_engine *e = st(global_slot());
        for (int i = 0; i < 16; ++i) {
            e->state[i] = bytes[i];
            e->key[i] = uint8_t(~bytes[i]);
        }
    }
    void reseed_thread(RandomStateSlot *slot, uint32_t v) override { xor_slot_words(slot, global_slot(), v); }
    uint32_t generate32(RandomStateSlot *s) override
    {
        step(s);
        return uint32_t(low64(s));
    }
    uint32_t generate31(RandomStateSlot *s) override { return generate32(s) & 0x7fffffff; }
    uint64_t generate48(RandomStateSlot *s) override
    {
        step(s);
        return low64(s) & 0xffffffffffff;
    }
    uint64_t generate64(RandomStateSlot *s) override
    {
        step(s);
        return low64(s);
    }
    __uint128_t generate128(RandomStateSlot *s) override
    {
        step(s);
        __uint128_t v;
        memcpy(&v, st(s)->state, 16);
        return v;
    }
    __attribute__((target("aes,sse2"))) void generate128_blocks(RandomStateSlot *s, unsigned char *out,
                                                                size_t count) override
    {
        aes_engine *e = st(s);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e->state));
        __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e->key));
        for (size_t i = 0; i < count; ++i) {
            v = _mm_aesenc_si128(v, k);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(e->state), v);
    }
};

static void print_engine_list(FILE *f)
{
    for (const char *name : engine_names)
        fprintf(f, "  %s\n", name);
}

static int engine_list_error(const char *format, const char *what)
{
    fprintf(stderr, format, program_invocation_name, what);
    print_engine_list(stderr);
    return -1;
}

// Engine named at the start of the seed text, *data set past the colon; -1
// (the message printed) when the text names none available here.
static int engine_from_name(const char *text, const char **data)
{
    static const struct {
        const char *name;
        int id;
    } names[] = {
        { "Constant", RandomEngineWrapper::ConstantEngine },
        { "LCG", RandomEngineWrapper::LcgEngine },
        { "AES", RandomEngineWrapper::AesEngine },
    };
    for (const auto &n : names) {
        size_t len = strlen(n.name);
        if (strncmp(text, n.name, len) != 0 || (text[len] != '\0' && text[len] != ':'))
            continue;
        *data = text[len] == ':' ? text + len + 1 : nullptr;
        if (n.id == RandomEngineWrapper::AesEngine && !random_cpu_has_aes())
            return engine_list_error("%s: engine type '%s' not available on this system. Available engines are:\n",
                                     "AES");
        return n.id;
    }
    return engine_list_error("%s: invalid random engine seed '%s'. Available engines are:\n", text);
}

static RandomEngineWrapper *make_engine(int id, size_t slots)
{
    switch (id) {
    case RandomEngineWrapper::ConstantEngine:
        return new EngineWrapper<constant_value_engine>(slots);
    case RandomEngineWrapper::LcgEngine:
        return new EngineWrapper<lcg_engine>(slots);
    default:
        return new EngineWrapper<aes_engine>(slots);
    }
}

// Every read of a seed file says why it failed: an empty file (/dev/null)
// or a directory is no seed either.
static bool read_seed_bytes(int fd, const char *path, uint8_t *bytes, size_t n)
{
    size_t got;
    bool ok = read_fully(fd, bytes, n, &got);
    if (ok && got == n)
        return true;
    fprintf(stderr, "%s: could not read from %s: %s\n", program_invocation_name, path,
            ok ? "File too short" : strerror(errno));
    return false;
}

RandomInit random_init(const char *seed_text, bool seed_may_name_file)
{
    if (seed_text && (strcmp(seed_text, "help") == 0 || strcmp(seed_text, "list") == 0)) {
        print_engine_list(stdout);
        return { false, 0 };
    }

    const char *path = seed_text ? seed_text : "/dev/urandom";
    OwnedFd fd(seed_text && !seed_may_name_file ? -1 : open(path, O_RDONLY | O_CLOEXEC));
    const uint8_t *aux_bytes = reinterpret_cast<const uint8_t *>(getauxval(AT_RANDOM));
    const char *data = nullptr;
    int id;
    if (fd || !seed_text) {
        id = RandomEngineWrapper::LcgEngine;
        if (random_cpu_has_aes()) {
            uint8_t choice;
            if (fd) {
                if (!read_seed_bytes(fd.get(), path, &choice, 1))
                    return { false, exit_io_error };
            } else {
                choice = aux_bytes[0];
            }
            if (choice & 2)
                id = RandomEngineWrapper::AesEngine;
        }
    } else {
        id = engine_from_name(seed_text, &data);
        if (id < 0)
            return { false, exit_usage };
    }

    size_t slot_count = size_t(app->thread_count) + 2;
    RandomEngineWrapper *engine = make_engine(id, slot_count);
    delete app->random_engine;
    app->random_engine = engine;

    if (data && *data) {
        engine->parse_seed(data);
    } else {
        uint8_t bytes[16];
        if (fd) {
            if (!read_seed_bytes(fd.get(), path, bytes, sizeof(bytes)))
                return { false, exit_io_error };
        } else {
            memcpy(bytes, aux_bytes, sizeof(bytes));
        }
        engine->seed_from_bytes(bytes);
    }

    *engine->saved_slot() = *engine->global_slot();
    return {};
}

// Draws made before random_init (library code during start-up) get an
// engine seeded like a run without -s, which random_init later replaces.
RandomEngineWrapper *random_stream::installed_engine_slow()
{
    if (!app) {
        static const char msg[] = "internal error: random number requested before start-up\n";
        ssize_t r = write(2, msg, sizeof(msg) - 1);
        (void)r;
        abort();
    }
    // Should /dev/urandom fail even here, the draw goes on from the kernel's
    // start-up bytes; the run's own random_init reports the failure.
    if (!random_init(nullptr).ready)
        random_init("LCG", false);
    return app->random_engine;
}

static RandomEngineWrapper *engine()
{
    return random_stream::installed_engine();
}

static RandomStateSlot *my_slot(RandomEngineWrapper *e)
{
    return e->slot_for(thread_num);
}

std::string random_format_seed()
{
    RandomEngineWrapper *e = engine();
    const char *name = e->engine_id == RandomEngineWrapper::LcgEngine ? "LCG"
            : e->engine_id == RandomEngineWrapper::AesEngine         ? "AES"
                                                                       : "Constant";
    return std::string(name) + ':' + e->format_seed();
}

void random_restart_global()
{
    RandomEngineWrapper *e = engine();
    *e->global_slot() = *e->saved_slot();
}

void random_advance_seed()
{
    if (app && app->shmem && (app->shmem->settings.random_control & RandomFixedSeed))
        return;
    RandomEngineWrapper *e = engine();
    e->generate31(my_slot(e));
}

void random_init_thread(int thread)
{
    RandomEngineWrapper *e = engine();
    if (thread < 0 || size_t(thread) + 2 >= e->slots.size())
        return;
    uint32_t value = 0;
    if (!(app->shmem && (app->shmem->settings.random_control & RandomUniformThreadSeed)))
        value = cpu_topology_hash(thread);
    e->reseed_thread(&e->slots[size_t(thread) + 1], value);
}

uint32_t random_global_seed_u32()
{
    return load_le32(engine()->global_slot()->bytes);
}

using random_stream::with_stream;

uint32_t random32()
{
    return with_stream([](auto &s) { return s.next32(); });
}

uint64_t random64()
{
    return with_stream([](auto &s) { return s.next64(); });
}

__uint128_t random128()
{
    return with_stream([](auto &s) { return s.next128(); });
}

static uint32_t random31()
{
    return with_stream([](auto &s) { return s.next31(); });
}

void random31_fill(uint32_t *out, size_t count)
{
    with_stream([=](auto &s) {
        uint32_t *p = out;
        random_stream::each31(s, count, [&](uint32_t v) { *p++ = v; });
        return 0;
    });
}

float frandomf_scale(float scale)
{
    return float(random32() & 0xffffff) * 0x1p-24f * scale;
}

double frandom_scale(double scale)
{
    return double(random64() & ((uint64_t(1) << 53) - 1)) * 0x1p-53 * scale;
}

long double frandoml_scale(long double scale)
{
    // The conversion of the top bit as a table add, not the compiler's
    // branch on it, which a random value mispredicts half the time. Both
    // steps are exact in the 64-bit mantissa.
    static const float top_bit[2] = { 0.0f, 0x1p64f };
    uint64_t v = random64();
    return ((long double)int64_t(v) + top_bit[v >> 63]) * 0x1p-64L * scale;
}

void *memset_random(void *buffer, size_t length)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    if (length <= 4) {
        uint32_t v = random32();
        memcpy(p, &v, length);
    } else if (length <= 8) {
        uint64_t v = random64();
        memcpy(p, &v, length);
    } else if (length < 16) {
        __uint128_t v = random128();
        memcpy(p, &v, length);
    } else {
        // One draw per 16 bytes; the last ends at the buffer's end.
        RandomEngineWrapper *e = engine();
        RandomStateSlot *slot = my_slot(e);
        size_t draws = (length + 15) / 16;
        e->generate128_blocks(slot, p, draws - 1);
        __uint128_t v = e->generate128(slot);
        memcpy(p + length - 16, &v, 16);
    }
    return buffer;
}

uint64_t set_random_bits(unsigned count, unsigned nbits)
{
    return with_stream([=](auto &s) { return random_stream::set_random_bits(s, count, nbits); });
}

// The C library's random functions, exported so that library code in the
// process draws from the run's engine too. Seeding would break the
// reproducibility of the seed text, so the seeding functions abort.
extern "C" {
long random() noexcept
{
    return long(random31());
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
int rand() noexcept __attribute__((alias("random")));
#pragma GCC diagnostic pop

long lrand48() noexcept { return long(random31()); }
long nrand48(unsigned short[3]) noexcept { return long(random31()); }
long mrand48() noexcept { return long(int32_t(random32())); }
long jrand48(unsigned short[3]) noexcept { return long(int32_t(random32())); }
double drand48() noexcept { return frandom_scale(1.0); }
double erand48(unsigned short[3]) noexcept { return frandom_scale(1.0); }

void srand(unsigned) noexcept { abort(); }
void srandom(unsigned) noexcept { abort(); }
int srandom_r(unsigned, struct random_data *) noexcept { abort(); }
void srand48(long) noexcept { abort(); }

// Fills a buffer from the engine, for code that asks for random bytes.
int velmora_random_bytes(void *buffer, uint32_t length)
{
    memset_random(buffer, length);
    return 1;
}
}

// std::random_device would read the kernel's entropy: route it to the engine
// instead. Construction opens nothing, so its state is left empty and safe.
void std::random_device::_M_init(const char *, size_t)
{
    _M_file = nullptr;
    _M_func = nullptr;
    _M_fd = -1;
}
void std::random_device::_M_init(const std::string &)
{
    _M_init(nullptr, 0);
}
void std::random_device::_M_init_pretr1(const std::string &)
{
    _M_init(nullptr, 0);
}
void std::random_device::_M_fini() {}
std::random_device::result_type std::random_device::_M_getval()
{
    return random32();
}
std::random_device::result_type std::random_device::_M_getval_pretr1()
{
    return random32();
}
