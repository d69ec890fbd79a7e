// The compression tests' reports of library errors: the texts a worker's
// stream receives, and the platform issue before an allocation failure.
#include "test_run_fixture.h"
#include "logging/logging.h"
#include "tests/cpu/compression_report.h"

#include <string>
#include <vector>

namespace {

// One library error, raised by run as a test body, with the exact message expected in the worker's
// stream and in the main thread's.
struct ReportCase {
    const char *name;
    int (*run)(TestDescriptor *, int);
    const char *worker_text;
    const char *main_text;      // null: nothing on the main thread
};

// Collects the user messages of one thread's stream in stream order and passes over records of
// other types. The bodies are copied into strings, so the result stays valid after the stream is
// unmapped.
std::vector<std::string> texts(const PerThreadState &record)
{
    std::vector<std::string> out;
    MappedStream m = map_thread_stream(&record);
    for_each_stream_record(m, [&](const StreamRecord &r) {
        if (r.type == UserMessage)
            out.emplace_back(r.body);
        return true;
    });
    unmap_stream(m);
    return out;
}

struct CompressionReport : TestRunFixture {
    // The base SetUp and make_block come first, because the lines after them write through
    // app->shmem.
    void SetUp() override
    {
        TestRunFixture::SetUp();
        make_block(1);
        app->shmem->settings.output_format = OutputFormatYaml;
        app->shmem->main_pid = getpid();
        app->shmem->slice_count = 1;
    }
};

TEST_F(CompressionReport, LibraryErrorsNameTheCallCodeAndText)
{
    // The zstd texts show the error code as a positive number, the zlib texts keep the sign. A
    // memory error additionally puts a platform issue on the main thread, and a zlib code without
    // a text of its own, such as 7 or -7, still gets a message.
    const ReportCase cases[] = {
        { "zstd error", [](TestDescriptor *, int) -> int {
              static const char garbage[16] = "not a frame";
              char out[16];
              zstd_report_error("ZSTD_decompress", ZSTD_decompress(out, sizeof(out), garbage, sizeof(garbage)));
          },
          "E> Failed at ../tests/cpu/zstd/test:56: ZSTD_decompress failed: 10 (Unknown frame descriptor)", nullptr },
        { "zstd allocation failure", [](TestDescriptor *, int) -> int {
              // zstd returns an error as the negated code cast to size_t, so this value stands for
              // a failed allocation without having to exhaust memory. The report turns it back
              // into 64.
              zstd_report_error("ZSTD_compress", size_t(-ZSTD_error_memory_allocation));
          },
          "E> Failed at ../tests/cpu/zstd/test:56: ZSTD_compress failed: 64 (Allocation error : not enough memory)",
          "E> Platform issue: ZSTD_compress reported memory allocation error" },
        { "zlib error", [](TestDescriptor *, int) -> int { zlib_report_error("inflate", Z_DATA_ERROR); },
          "E> Failed at ../tests/cpu/zlib/test:46: inflate failed: data error (-3)", nullptr },
        { "zlib allocation failure", [](TestDescriptor *, int) -> int { zlib_report_error("deflate", Z_MEM_ERROR); },
          "E> Failed at ../tests/cpu/zlib/test:46: deflate failed: insufficient memory (-4)",
          "E> Platform issue: deflate reported memory allocation problems" },
        { "zlib code without text", [](TestDescriptor *, int) -> int { zlib_report_error("inflate", 7); },
          "E> Failed at ../tests/cpu/zlib/test:46: inflate failed: unknown error message (7)", nullptr },
        { "zlib negative code without text", [](TestDescriptor *, int) -> int { zlib_report_error("inflate", -7); },
          "E> Failed at ../tests/cpu/zlib/test:46: inflate failed: unknown error message (-7)", nullptr },
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both logs are emptied before each row, since the comparisons below are against whole
        // lists and a message left from the previous row would fail them.
        for (PerThreadState *r : { &worker(0), &slice_record(0) })
            truncate_thread_log(r);
        TestDescriptor t = {};
        t.id = "fixture_report";
        t.test_run = c.run;
        run_here(&t);
        EXPECT_GT(worker(0).failure_time, 0) << "the worker failed";
        // Comparing the whole vector also catches a second message, not just a wrong or absent
        // one.
        EXPECT_EQ(texts(worker(0)), std::vector<std::string>{ c.worker_text });
        std::vector<std::string> main_texts = texts(slice_record(0));
        if (c.main_text)
            EXPECT_EQ(main_texts, std::vector<std::string>{ c.main_text });
        else
            EXPECT_TRUE(main_texts.empty());
    }
}

} // namespace
