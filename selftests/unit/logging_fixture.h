/*
 * Builds the process state that the logging code works on, without starting workers: SetUp maps
 * one anonymous block, lays out the header and both kinds of records in it, points app at them and
 * creates the stream files; TearDown undoes this. Tests write through the logging functions and
 * read the result back with records() or file_bytes(). A derived fixture with its own SetUp or
 * TearDown has to call these too.
 */
#pragma once
// A shared block with 2 slice records and 4 worker records, each with a real
// stream file, for the message-stream and log-output tests.
#include "app_state.h"
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Owns its text, so it stays valid after the stream it came from is unmapped.
struct CopiedRecord {
    int type;
    int level;
    std::string body;
    bool operator==(const CopiedRecord &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const CopiedRecord &r)
{
    return os << "{type " << r.type << ", level " << r.level << ", '" << r.body << "'}";
}

class StreamBlockTest : public ::testing::Test {
protected:
    // One page each for the header, the slice records at 4096 and the worker records at 8192. The
    // mapping is shared, so a forked child's changes reach the parent, and it starts zeroed, so
    // fields not set below are 0.
    static constexpr size_t block_size = 3 * 4096;
    void *block = nullptr;

    void SetUp() override
    {
        block = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(block, MAP_FAILED);
        auto *s = static_cast<SharedMemory *>(block);
        s->header_size = 4096;
        s->settings.max_messages = 5;
        s->settings.max_logdata = 128;
        s->settings.output_format = OutputFormatYaml;
        s->settings.verbosity = 0;
        s->settings.reschedule_mode = -1;
        s->main_pid = getpid();
        s->slice_count = 2;
        s->shm_thread_count = 4;
        app->shmem = s;
        app->fork_mode = ForkMode::fork_each_test;
        app->main_thread_data = reinterpret_cast<PerThreadState *>(static_cast<char *>(block) + 4096);
        app->thread_data = reinterpret_cast<PerThreadState *>(static_cast<char *>(block) + 8192);
        app->thread_count = 4;
        app->first_error_hook = app->cleanup_hook = nullptr;
        app->hook_data = nullptr;
        thread_num = -1;
        // Comes last, when app already points at the records and the counts are set.
        create_thread_streams();
    }

    void TearDown() override
    {
        // The descriptors are kept in the block, so they are closed before it is unmapped.
        for (int i = 0; i < 2; ++i)
            close(app->main_thread_data[i].log_fd);
        for (int i = 0; i < 4; ++i)
            close(app->thread_data[i].log_fd);
        app->shmem = nullptr;
        app->main_thread_data = app->thread_data = nullptr;
        app->thread_count = 0;
        thread_num = -1;
        munmap(block, block_size);
    }

    SharedMemory *shmem() { return app->shmem; }
    PerThreadState *rec(int n) { return thread_state_for(n); }

    // Two slices of two workers on cpu_info records 10..13 of one package,
    // every worker passed.
    void use_four_records_in_two_slices()
    {
        SharedMemory *s = shmem();
        s->shm_cpu_count = 4;
        app->cpu_count = 4;
        cpu_info_window = s->cpu_info_array;
        for (int i = 0; i < 4; ++i) {
            cpu_info &ci = s->cpu_info_array[i];
            memset(&ci, 0, sizeof(ci));
            ci.cpu_number = 10 + i;
            ci.package = 0;
            ci.core = int16_t(i);
            ci.die = -1;
        }
        // Slice 1, for example, gets window { 2, 2 } and first thread 2, which are the records of
        // CPUs 12 and 13.
        for (int sl = 0; sl < 2; ++sl) {
            PerThreadState &r = app->main_thread_data[sl];
            r.slice.slice_window[0] = 2 * sl;
            r.slice.slice_window[1] = 2;
            r.slice.first_thread = 2 * sl;
            r.slice.slice_thread_count = 2;
        }
        for (int i = 0; i < 4; ++i) {
            app->thread_data[i].thread_state = thread_succeeded;
            app->thread_data[i].worker.cpu = -1;
        }
    }

    // Reads with pread, so the offset that writers use stays put. A short read gives an empty
    // string, not a partial one.
    static std::string file_bytes(int fd)
    {
        struct stat st;
        fstat(fd, &st);
        std::string out(size_t(st.st_size), '\0');
        if (pread(fd, out.data(), out.size(), 0) != ssize_t(out.size()))
            out.clear();
        return out;
    }

    std::vector<CopiedRecord> records(int n)
    {
        std::vector<CopiedRecord> out;
        MappedStream s = map_stream_file(rec(n)->log_fd);
        for_each_stream_record(s, [&](const StreamRecord &r) {
            out.push_back({ r.type, r.level, std::string(r.body) });
            return true;
        });
        unmap_stream(s);
        return out;
    }
};
