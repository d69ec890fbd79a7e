// The Eigen tests as the framework runs them, in this process: their inputs
// for a fixed seed, and what each one reports when its golden result holds
// one wrong bit.
#include "random_sequences.h"
#include "test_run_fixture.h"
#include "logging/logging.h"
#include "test_set.h"
#include "tests/cpu/eigen_matrices.h"
#include "tests/cpu/eigen_sparse/eigen_sparse.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Returns the registry's own entry, not a copy, so whatever a caller stores in it stays there for
// later tests. An unknown id gives null, which callers check before use.
TestDescriptor *find_test(const char *id)
{
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t)
        if (strcmp(t->id, id) == 0)
            return t;
    return nullptr;
}

// Comparing bits instead of values tells -0.0 from 0.0 and lets a NaN equal itself. T may be at
// most 8 bytes wide; for a float the upper half of b stays zero, so two results always compare
// cleanly.
template <typename T> uint64_t bits_of(T v)
{
    uint64_t b = 0;
    memcpy(&b, &v, sizeof(v));
    return b;
}

// The rules worked out independently of the tests' own code.
double double_rule(int r) { return (2.0 * r) / 2147483647.0 - 1.0; }
// The inner float(r) already rounds, because a float holds 24 significant bits: r = 2147483647
// becomes 2147483648, and the result is exactly 1.0. r = 1073741824 gives 0.
float float_rule(int r)
{
    // Exact in double; one rounding to float, as the rule has.
    return float(double(float(r)) * 0x1p-30 - 1.0);
}

// The test's init, followed by a change to what it built.
std::function<void(TestDescriptor *)> after_init;
// The descriptor whose init is wrapped. init_then_change receives only a descriptor, so
// run_changed passes it this pointer and the change through globals, both of which must be set
// before the run starts.
TestDescriptor *real_test;
// Calls the registered init on the descriptor being run, so the data record lands in that one, and
// then lets the change alter it before the init returns. With an empty after_init this is just the
// original init.
int init_then_change(TestDescriptor *test)
{
    int r = real_test->test_init(test);
    if (after_init)
        after_init(test);
    return r;
}

// Shared ground for two ways of using a test: run_changed takes it through a whole run with an
// altered record, while init_here calls only its init so that the record can be inspected.
struct EigenTests : TestRunFixture {
    void SetUp() override
    {
        TestRunFixture::SetUp();
        make_block(1);
        // The expected pieces of the corruption cases, such as "data-miscompare:" and "offset:",
        // are matched as YAML text, so the format must be fixed before a run.
        app->shmem->settings.output_format = OutputFormatYaml;
        app->shmem->main_pid = getpid();
        // One loop per run; UnchangedGoldenResultsPass relies on this when it expects a loop_count
        // of 1.
        app->shmem->current_max_loop_count = 1;
        after_init = nullptr;
    }
    void TearDown() override
    {
        // after_init is a global that outlives the fixture, so a change left in it would still be
        // there for whatever calls init_then_change next.
        after_init = nullptr;
        TestRunFixture::TearDown();
    }

    // Runs the test once on one worker; returns the worker's user messages
    // and structured records.
    std::vector<StreamRecord> records;
    // Output of worker 0 from the latest run_changed. An unknown id returns early and leaves the
    // previous run's text here.
    std::string worker_text;
    // Runs a copy of the registered test whose init is replaced by init_then_change, and returns
    // what run_here gives. A null change runs the test unaltered.
    int run_changed(const char *id, std::function<void(TestDescriptor *)> change)
    {
        real_test = find_test(id);
        // An ASSERT macro cannot be used in a function that returns a value, hence the expectation
        // followed by an explicit return.
        EXPECT_TRUE(real_test) << id;
        if (!real_test)
            return -1;
        TestDescriptor t = *real_test;
        t.data = nullptr;
        // Only the copy gets the wrapper. real_test must keep pointing at the registered entry: if
        // it pointed at this copy, init_then_change would call itself without end.
        t.test_init = init_then_change;
        after_init = std::move(change);
        // Both logs are emptied first, so that worker_text holds this run only and a piece left by
        // an earlier case cannot satisfy a later one.
        truncate_thread_log(&worker(0));
        truncate_thread_log(&slice_record(0));
        int r = run_here(&t);
        worker_text = stream_text(worker(0));
        return r;
    }

    // Initialises the test on this thread with a fresh seed and returns its
    // data record; the caller releases it with the test's cleanup.
    void *init_here(TestDescriptor *t)
    {
        // Reseeding on each call is what lets a test predict the inputs: it seeds the same way,
        // draws its own numbers, and then finds them again in the record.
        random_init("LCG:1");
        t->data = nullptr;
        EXPECT_EQ(t->test_init(t), 0);
        return t->data;
    }
};

TEST_F(EigenTests, FillRulesGiveTheFirstElementsForAFixedSeed)
{
    random_init("LCG:1");
    // Each declarator is complete before the next one starts, so r0, r1 and r2 are the first three
    // draws in that order. The calls could not be moved into one argument list, where the order is
    // not fixed.
    int r0 = rand(), r1 = rand(), r2 = rand();

    struct Case {
        const char *id;
        std::function<void(void *)> check;
    } cases[] = {
        { "eigen_gemm_double_dynamic_square", [&](void *d) {
              auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXd> *>(d);
              EXPECT_EQ(bits_of(m->first(0, 0)), bits_of(double_rule(r0)));
              EXPECT_EQ(bits_of(m->first(1, 0)), bits_of(double_rule(r1)));   // storage order: down the column
          } },
        { "eigen_gemm_float_dynamic_square", [&](void *d) {
              auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXf> *>(d);
              EXPECT_EQ(bits_of(m->first(0, 0)), bits_of(float_rule(r0)));
              EXPECT_EQ(bits_of(m->first(1, 0)), bits_of(float_rule(r1)));
          } },
        { "eigen_gemm_cdouble_dynamic_square", [&](void *d) {
              auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXcd> *>(d);
              // The imaginary part is drawn first.
              EXPECT_EQ(bits_of(m->first(0, 0).imag()), bits_of(double_rule(r0)));
              EXPECT_EQ(bits_of(m->first(0, 0).real()), bits_of(double_rule(r1)));
              // A complex element takes two draws, so the second element begins with the third
              // one, r2.
              EXPECT_EQ(bits_of(m->first(1, 0).imag()), bits_of(double_rule(r2)));
          } },
        { "eigen_svd_double2", [&](void *d) {
              auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXd> *>(d);
              EXPECT_EQ(m->first.rows(), 128);
              EXPECT_EQ(bits_of(m->first(0, 0)), bits_of(double_rule(r0)));
              EXPECT_EQ(m->second.rows(), 128);
              EXPECT_EQ(m->third.cols(), 128);
          } },
        { "eigen_svd_cdouble_noavx512", [&](void *d) {
              auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXcd> *>(d);
              EXPECT_EQ(bits_of(m->first(0, 0).imag()), bits_of(double_rule(r0)));
              EXPECT_EQ(bits_of(m->first(0, 0).real()), bits_of(double_rule(r1)));
          } },
    };
    // The casts in the check functions are unchecked, so the matrix type in each case must be the
    // one that the named test stores.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        TestDescriptor *t = find_test(c.id);
        ASSERT_TRUE(t);
        void *d = init_here(t);
        ASSERT_TRUE(d);
        c.check(d);
        t->test_cleanup(t);
        // The cleanup must clear the pointer as well as release the record, since t is the
        // registry's entry and later tests see it again.
        EXPECT_EQ(t->data, nullptr);
    }
}

// The fill rules' values, in storage order, stay what they were for the same
// seed: directly at several sizes, and through the inits that use them.
TEST_F(EigenTests, InputsRepeatTheirRecordedSequences)
{
    using random_sequences::Digest;
    // The sizes follow each other without reseeding, so one draw too many or too few at a small
    // size also changes the bytes of the larger ones. The lambda is mutable because it refills its
    // own captured matrix.
    auto fill = [](auto matrix, auto rule) {
        return [=](Digest &d) mutable {
            for (Eigen::Index n : { 1, 2, 3, 17, 64 }) {
                eigen_fill_square(matrix, n, rule);
                d.bytes(matrix.data(), eigen_matrix_bytes(matrix));
            }
        };
    };
    // Each init's inputs (not its golden results, which are Eigen's).
    auto init = [](const char *id, auto *type, int inputs) {
        using Matrix = std::remove_pointer_t<decltype(type)>;
        return [=](Digest &d) {
            TestDescriptor *t = find_test(id);
            ASSERT_TRUE(t) << id;
            t->data = nullptr;
            ASSERT_EQ(t->test_init(t), 0);
            auto *m = static_cast<EigenTestMatrices<Matrix> *>(t->data);
            d.bytes(m->first.data(), eigen_matrix_bytes(m->first));
            // For the products, second is the other operand and thus an input. For the
            // decompositions it holds the golden U, so those rows pass 1 and hash first alone.
            if (inputs == 2)
                d.bytes(m->second.data(), eigen_matrix_bytes(m->second));
            t->test_cleanup(t);
        };
    };
    // These null pointers are never dereferenced; they only tell the init lambda which matrix type
    // to cast the record to.
    Eigen::MatrixXd *d = nullptr;
    Eigen::MatrixXf *f = nullptr;
    Eigen::MatrixXcd *cd = nullptr;
    // Two pairs of rows share a digest: eigen_gemm_double14 with eigen_gemm_double_dynamic_square,
    // and the two fvectors tests. Each pair must therefore build identical inputs. A changed draw
    // order or rounding in a rule shows up as a different digest.
    const random_sequences::Sequence rows[] = {
        { "double rule", 0x200d3c5271a6a4e8, fill(Eigen::MatrixXd(), eigen_random_double) },
        { "float rule", 0xa00c2c3ba0e4a1bb, fill(Eigen::MatrixXf(), eigen_random_float) },
        { "complex double rule", 0x2e39af331de947d5, fill(Eigen::MatrixXcd(), eigen_random_cdouble) },
        { "special float rule", 0x7981ea5c9a4ba5ab, fill(Eigen::MatrixXf(), eigen_random_fvector) },
        { "eigen_gemm_double14", 0x392c896d521aa263, init("eigen_gemm_double14", d, 2) },
        { "eigen_gemm_cdouble_dynamic_square", 0x92db468842e03b06, init("eigen_gemm_cdouble_dynamic_square", cd, 2) },
        { "eigen_gemm_double_dynamic_square", 0x392c896d521aa263, init("eigen_gemm_double_dynamic_square", d, 2) },
        { "eigen_gemm_float_dynamic_square", 0x9a8d233a07845f0c, init("eigen_gemm_float_dynamic_square", f, 2) },
        { "eigen_svd_fvectors", 0xab5f1c3424176041, init("eigen_svd_fvectors", f, 1) },
        { "eigen_svd_jacobi_fvectors", 0xab5f1c3424176041, init("eigen_svd_jacobi_fvectors", f, 1) },
    };
    random_sequences::check_sequences(rows, std::size(rows));
}

// Rebuilds the system from the same seed with its own loops, then compares bytes. For n = 3 the
// order would be pairs (0,1), (0,2), (1,2), then three diagonal values, then three elements of b.
TEST_F(EigenTests, SparseSystemDrawsPairsRowByRowThenTheDiagonalThenB)
{
    random_init("LCG:1");
    const int n = SparseTestData::n;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n - 1; ++i)
        for (int k = i + 1; k < n; ++k) {
            // Every pair takes a draw, even when the value is not kept, so skipping a draw for an
            // empty place would shift all that follow.
            double r = frandom_scale(1.0);
            if (r < 0.1)
                a(i, k) = a(k, i) = r;
        }
    for (int k = 0; k < n; ++k)
        a(k, k) = frandom_scale(1.0) + 0.05;
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i)
        b[i] = double_rule(rand());

    TestDescriptor *t = find_test("eigen_sparse");
    ASSERT_TRUE(t);
    auto *d = static_cast<SparseTestData *>(init_here(t));
    ASSERT_TRUE(d);
    // The dense form has 0.0 wherever the sparse matrix stores nothing, which matches the zeros
    // that a starts from and makes a plain memcmp possible.
    Eigen::MatrixXd got = Eigen::MatrixXd(d->matrix_a);
    EXPECT_EQ(memcmp(got.data(), a.data(), sizeof(double) * n * n), 0);
    EXPECT_EQ(memcmp(d->vector_b.data(), b.data(), sizeof(double) * n), 0);
    // The diagonal has only n places, so more than n stored entries means that at least one
    // off-diagonal value was kept.
    EXPECT_GT(d->matrix_a.nonZeros(), n);
    // The golden solution solves the system.
    EXPECT_LT((a * d->golden_x - b).norm(), 1e-9);
    t->test_cleanup(t);
}

TEST_F(EigenTests, SameSeedBuildsTheSameInputsAndGoldenResults)
{
    for (const char *id : { "eigen_gemm_float_dynamic_square", "eigen_svd", "eigen_svd_jacobi_double" }) {
        SCOPED_TRACE(id);
        TestDescriptor *t = find_test(id);
        ASSERT_TRUE(t);
        std::vector<std::string> runs;
        for (int k = 0; k < 2; ++k) {
            void *d = init_here(t);
            std::string bytes;
            // Picks the element type by id, because the record is an untyped pointer. An id added
            // to the list falls into the float branch unless this condition is extended.
            if (strcmp(id, "eigen_svd_jacobi_double") == 0) {
                auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXd> *>(d);
                // All three matrices are taken, so the golden results must repeat bit for bit too,
                // not just the random inputs.
                for (auto *x : { &m->first, &m->second, &m->third })
                    bytes.append(reinterpret_cast<const char *>(x->data()), eigen_matrix_bytes(*x));
            } else {
                auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXf> *>(d);
                for (auto *x : { &m->first, &m->second, &m->third })
                    bytes.append(reinterpret_cast<const char *>(x->data()), eigen_matrix_bytes(*x));
            }
            runs.push_back(bytes);
            t->test_cleanup(t);
        }
        // Two empty strings would compare equal, so this keeps the next check from passing without
        // any data.
        EXPECT_FALSE(runs[0].empty());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the raw matrix bytes.
        EXPECT_TRUE(runs[0] == runs[1]);
    }
}

TEST_F(EigenTests, SpecialValueInputIsInvalidAndLeavesZeroedVectors)
{
    for (const char *id : { "eigen_svd_fvectors", "eigen_svd_jacobi_fvectors" }) {
        SCOPED_TRACE(id);
        TestDescriptor *t = find_test(id);
        ASSERT_TRUE(t);
        auto *m = static_cast<EigenTestMatrices<Eigen::MatrixXf> *>(init_here(t));
        ASSERT_TRUE(m);
        // At least one element must be a NaN or an infinity; otherwise the zeroed vectors below
        // would not come from a special input.
        EXPECT_FALSE(m->first.allFinite());
        // The sizes are asserted first because all() holds for an empty matrix, which would let
        // the zero checks pass on nothing.
        ASSERT_EQ(m->second.rows(), 512);
        ASSERT_EQ(m->third.cols(), 512);
        EXPECT_TRUE((m->second.array() == 0).all());
        EXPECT_TRUE((m->third.array() == 0).all());
        t->test_cleanup(t);
        // And the test passes on them.
        EXPECT_EQ(run_changed(id, nullptr), 0) << worker_text;
        EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text;
    }
}

// An unchecked cast: Matrix must be the type this test's init stored, and the init must already
// have run, as it has when a change is called.
template <typename Matrix> EigenTestMatrices<Matrix> *matrices(TestDescriptor *t)
{
    return static_cast<EigenTestMatrices<Matrix> *>(t->data);
}
// Bits count from the least significant one. A float has bits 0 to 31 only, since the copy back
// takes just sizeof(value) bytes.
template <typename T> void flip_bit(T &value, int bit)
{
    uint64_t b = bits_of(value);
    b ^= uint64_t(1) << bit;
    memcpy(&value, &b, sizeof(value));
}

// One wrong bit in a golden result: the test fails with the report a faulty
// core would produce.
TEST_F(EigenTests, GoldenCorruptionsFailWithTheirReport)
{
    struct Case {
        const char *name;
        const char *id;
        std::function<void(TestDescriptor *)> change;
        // An offset reads as the element's byte position in column order, then the differing byte
        // within it. For the float product, (0, 1) lies one column of 256 floats in, 256 * 4 =
        // 1024, and bit 27 is in byte 3, hence [ 1024, 3 ].
        std::vector<std::string> expected;      // pieces of the worker's stream, in order
    } cases[] = {
        { "low mantissa bit of a double product", "eigen_gemm_double_dynamic_square",
          [](TestDescriptor *t) { flip_bit(matrices<Eigen::MatrixXd>(t)->third(3, 0), 0); },
          { "data-miscompare:", "type:        double\n", "offset:      [ 24, 0 ]\n" } },
        { "exponent bit of a float product", "eigen_gemm_float_dynamic_square",
          [](TestDescriptor *t) { flip_bit(matrices<Eigen::MatrixXf>(t)->third(0, 1), 27); },
          { "data-miscompare:", "type:        float\n", "offset:      [ 1024, 3 ]\n" } },
        { "imaginary part of a complex product", "eigen_gemm_cdouble_dynamic_square",
          [](TestDescriptor *t) {
              // Reported as a double, not as a complex number: element 2 starts at 2 * 16 = 32 and
              // its imaginary part 8 bytes later, at 40.
              std::complex<double> &c = matrices<Eigen::MatrixXcd>(t)->third(2, 0);
              double im = c.imag();
              flip_bit(im, 1);
              c.imag(im);
          },
          { "data-miscompare:", "type:        double\n", "offset:      [ 40, 0 ]\n" } },
        { "double14: product off by far more than the approximate check allows", "eigen_gemm_double14",
          [](TestDescriptor *t) { flip_bit(matrices<Eigen::MatrixXd>(t)->third(0, 0), 62); },
          { "E> Failed at ../tests/cpu/eigen_gemm/double14:76: _prod.isApprox failed" } },
        { "double14: product off in its last bit", "eigen_gemm_double14",
          [](TestDescriptor *t) { flip_bit(matrices<Eigen::MatrixXd>(t)->third(1, 0), 0); },
          { "data-miscompare:", "type:        double\n", "offset:      [ 8, 0 ]\n" } },
        { "sparse solution element", "eigen_sparse",
          [](TestDescriptor *t) { flip_bit(static_cast<SparseTestData *>(t->data)->golden_x[200], 0); },
          { "E> Failed at ../tests/cpu/eigen_sparse/eigen_sparse:110" } },
        { "NaN in the sparse solution", "eigen_sparse",
          [](TestDescriptor *t) { static_cast<SparseTestData *>(t->data)->golden_x[0] = NAN; },
          { "E> Failed at ../tests/cpu/eigen_sparse/eigen_sparse:110" } },
        { "U and V both wrong: U is named", "eigen_svd_double2",
          [](TestDescriptor *t) {
              // With 128 rows, (5, 5) is at (5 * 128 + 5) * 8 = 5160. V is wrong at offset 0, so
              // the expected 5160 shows that U is the one reported.
              flip_bit(matrices<Eigen::MatrixXd>(t)->second(5, 5), 0);
              flip_bit(matrices<Eigen::MatrixXd>(t)->third(0, 0), 0);
          },
          { "description: 'Matrix U'\n", "type:        double\n", "offset:      [ 5160, 0 ]\n" } },
        { "only V wrong", "eigen_svd",
          [](TestDescriptor *t) { flip_bit(matrices<Eigen::MatrixXf>(t)->third(1, 0), 0); },
          { "description: 'Matrix V'\n", "type:        float\n", "offset:      [ 4, 0 ]\n" } },
        { "sign of a zero is a difference", "eigen_svd_fvectors",
          [](TestDescriptor *t) { matrices<Eigen::MatrixXf>(t)->second(0, 0) = -0.0f; },
          { "description: 'Matrix U'\n", "offset:      [ 0, 3 ]\n" } },
        { "Jacobi: complex V", "eigen_svd_jacobi_cdouble",
          [](TestDescriptor *t) {
              // Column 1 starts at 128 * 16 = 2048, and the imaginary part 8 bytes further on
              // gives 2056.
              std::complex<double> &c = matrices<Eigen::MatrixXcd>(t)->third(0, 1);
              double im = c.imag();
              flip_bit(im, 0);
              c.imag(im);
          },
          { "description: 'Matrix V'\n", "type:        double\n", "offset:      [ 2056, 0 ]\n" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The return value is not used; the worker's recorded state and failure time decide the
        // case.
        run_changed(c.id, c.change);
        EXPECT_EQ(worker(0).thread_state, thread_failed);
        EXPECT_GT(worker(0).failure_time, 0);
        size_t pos = 0;
        for (const std::string &piece : c.expected) {
            // Searching on from the end of the previous piece enforces the order while allowing
            // other text in between. A missing piece leaves pos alone, so the remaining ones are
            // still looked for.
            size_t at = worker_text.find(piece, pos);
            EXPECT_NE(at, std::string::npos) << piece << "\nin:\n" << worker_text;
            if (at != std::string::npos)
                pos = at + piece.size();
        }
    }
}

// The counterpart of the corruption cases: the same wrapped path without a change must succeed, so
// the failures there come from the altered bit and not from the wrapper.
TEST_F(EigenTests, UnchangedGoldenResultsPass)
{
    for (const char *id : { "eigen_gemm_double14", "eigen_gemm_cdouble_dynamic_square", "eigen_sparse",
                            "eigen_svd_double", "eigen_svd_jacobi" }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run_changed(id, nullptr), 0) << worker_text;
        EXPECT_EQ(worker(0).thread_state, thread_succeeded) << worker_text;
        // Shows that the worker finished a loop, which a success state alone would not.
        EXPECT_EQ(worker(0).worker.loop_count, 1u);
    }
}

// Walks the registry instead of a list of ids, so a newly registered test with the "eigen_" prefix
// is covered without an edit here.
TEST_F(EigenTests, CleanupWithoutRecordDoesNothing)
{
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t) {
        if (strncmp(t->id, "eigen_", 6) != 0)
            continue;
        SCOPED_TRACE(t->id);
        // Works on a copy so that clearing data cannot lose a record held by the registered entry.
        TestDescriptor copy = *t;
        copy.data = nullptr;
        EXPECT_EQ(copy.test_cleanup(&copy), 0);
        EXPECT_EQ(copy.data, nullptr);
    }
}

} // namespace
