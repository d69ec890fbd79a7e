#pragma once
// The run's random engine and the random-data API every thread draws from.
// Each user of the engine owns one 64-byte state slot: slot 0 is the global
// state (thread_num -1), worker i uses slot i + 1, and the last slot keeps the
// initial global state so that test seeds do not depend on pre-initialisation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct alignas(64) RandomStateSlot {
    unsigned char bytes[64];
};
static_assert(sizeof(RandomStateSlot) == 64);

class RandomEngineWrapper {
public:
    enum EngineId : int { ConstantEngine = 0, LcgEngine = 1, AesEngine = 3 };

    // Which of the built-in engines this is, for the draw functions to step
    // it inline; any other wrapper is only called through its operations.
    enum Kind : int { VirtualKind, ConstantKind, LcgKind, AesKind };

    std::vector<RandomStateSlot> slots;
    int engine_id;
    Kind kind = VirtualKind;

    RandomEngineWrapper(int id, size_t slot_count) : slots(slot_count, RandomStateSlot{}), engine_id(id) {}
    virtual ~RandomEngineWrapper();
    virtual size_t state_size() = 0;
    virtual std::string format_seed() = 0;
    virtual void parse_seed(const char *data) = 0;
    virtual void seed_from_bytes(const uint8_t bytes[16]) = 0;
    virtual void reseed_thread(RandomStateSlot *slot, uint32_t value) = 0;
    virtual uint32_t generate32(RandomStateSlot *slot) = 0;
    virtual uint64_t generate48(RandomStateSlot *slot) = 0;
    virtual uint64_t generate64(RandomStateSlot *slot) = 0;
    virtual uint32_t generate31(RandomStateSlot *slot) = 0;
    virtual __uint128_t generate128(RandomStateSlot *slot) = 0;
    // Writes count generate128() values to out, 16 bytes each, little-endian,
    // leaving the slot as that many calls would. The engines override it to
    // keep their state in registers over a whole buffer.
    virtual void generate128_blocks(RandomStateSlot *slot, unsigned char *out, size_t count);

    RandomStateSlot *global_slot() { return &slots[0]; }
    RandomStateSlot *saved_slot() { return &slots.back(); }
    // The slot of the calling thread. Only the worker threads have slots of
    // their own; every other thread (negative numbers) shares the global one.
    RandomStateSlot *slot_for(int thread)
    {
        // Workers have slots 1 .. n; everything else shares slot 0. The
        // unsigned comparison also catches the slice numbers (~s) the parent
        // may carry.
        size_t index = size_t(unsigned(thread + 1));
        if (index >= slots.size() - 1)
            index = 0;
        return &slots[index];
    }
};

// Engine types; EngineWrapper<E> implements the operations for each.
struct constant_value_engine;
struct aes_engine;
template <typename Engine> class EngineWrapper;

// random_control bits of the shared block.
enum RandomControl : uint32_t {
    RandomUniformThreadSeed = 1u << 0,
    RandomFixedSeed = 1u << 1,
};

// What random_init did: the engine is ready, or the program ends with
// exit_status (0 after the engine list asked for by "help" or "list", 64 for
// a seed naming no engine available here, 74 when the seed cannot be read),
// the message already printed.
struct RandomInit {
    bool ready = true;
    int exit_status = 0;
};
// A seed text may name a file to read the seed from; a test child gets the
// parent's resolved seed and must not look for a file of that name.
RandomInit random_init(const char *seed_text, bool seed_may_name_file = true);
std::string random_format_seed();
void random_restart_global();
void random_advance_seed();
void random_init_thread(int thread);
uint32_t random_global_seed_u32();

uint32_t random32();
uint64_t random64();
__uint128_t random128();
float frandomf_scale(float scale);
double frandom_scale(double scale);
long double frandoml_scale(long double scale);
void *memset_random(void *buffer, size_t length);
uint64_t set_random_bits(unsigned count, unsigned nbits);
// count values of rand() in order, as that many calls would give them.
void random31_fill(uint32_t *out, size_t count);

inline float frandomf() { return frandomf_scale(1.0f); }
inline double frandom() { return frandom_scale(1.0); }
inline long double frandoml() { return frandoml_scale(1.0L); }
