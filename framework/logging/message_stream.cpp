// Per-thread message streams: each thread appends framed records to its own
// memfd with one gathering write per record, so a thread that dies an
// instant later has lost nothing it wrote.
#include "failure_trap.h"
#include "exit_status.h"
#include "logging/message_stream.h"
#include "logging/log_format.h"
#include "logging/log_writes.h"
#include "logging/logging.h"
#include "logging/text_format.h"
#include "logging/value_format.h"
#include "process_setup.h"
#include "slice_threads.h"
#include "time_values.h"
#include "shmem.h"

#include <cxxabi.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <typeinfo>

// Callers trap before they record or write anything, so a debugger or core dump shows the frame
// that found the failure.
static void maybe_trap_on_failure()
{
    if (trap_on_failure())
        __builtin_trap();
}

// Any other character gives -1, including the '\0' that stands for an empty text; callers report
// it and carry on at info level.
static int level_for_status(char c)
{
    switch (c) {
    case 'E': return LogLevelError;
    case 'W': return LogLevelWarning;
    case 'I': return LogLevelInfo;
    case 'd': return LogLevelDebug;
    }
    return -1;
}

// The count covers records of every type, because write_record does the counting: skips, contexts
// and knob reads use up the allowance too.
static bool limit_reached(const PerThreadState *r)
{
    int32_t max = app->shmem->settings.max_messages;
    if (max <= 0)
        return false;       // the option parser never stores this; treat it as unlimited
    return std::atomic_ref<const int32_t>(r->messages_logged).load(std::memory_order_relaxed) >= max;
}

// Counts the record, then writes header and body parts in one writev.
static void write_record(PerThreadState *r, LogRecordType type, uint8_t level, struct iovec *body, int parts)
{
    size_t length = 0;
    for (int i = 0; i < parts; ++i)
        length += body[i].iov_len;
    MessageRecordHeader h = { uint32_t(length), type, level };
    // One slot is the header's, so a body may have at most seven parts.
    struct iovec vec[8];
    vec[0] = { &h, sizeof(h) };
    for (int i = 0; i < parts; ++i)
        vec[i + 1] = body[i];
    // Counted before the write because map_thread_stream takes a zero count as an empty stream. A
    // thread that dies between the two steps still has its stream looked at.
    std::atomic_ref<int32_t>(r->messages_logged).fetch_add(1, std::memory_order_relaxed);
    ssize_t ignored = writev(r->log_fd, vec, parts + 1);
    (void)ignored;
}

// Takes the body byte for byte, with neither the message limit nor the clean-up that
// write_user_message_record applies.
void write_stream_record(int thread, LogRecordType type, uint8_t level, size_t length, const char *body)
{
    if (!output_enabled())
        return;
    struct iovec v = { const_cast<char *>(body), length };
    write_record(thread_state_for(thread), type, level, &v, 1);
}

void write_user_message_record(int thread, uint8_t level, size_t length, const char *text)
{
    if (!output_enabled())
        return;
    PerThreadState *r = thread_state_for(thread);
    // Levels numbered below LogLevelWarning are written even when the limit is reached.
    if (level >= LogLevelWarning && limit_reached(r))
        return;
    // The header's length marks the end of the text, so one trailing newline is not needed.
    if (length && text[length - 1] == '\n')
        --length;
    // Crash reports and backtraces bring library paths and symbol names
    // from outside: no escape sequence or stray byte may reach a log.
    std::string clean;
    if (!is_printable(text, length)) {
        clean.assign(text, length);
        make_printable(clean);
        text = clean.data();
    }
    struct iovec v = { const_cast<char *>(text), length };
    write_record(r, UserMessage, level, &v, 1);
}

static void log_improper_status(char c)
{
    // This warning goes to the calling thread's stream as a record of its own; the message that
    // caused it is still written, at info level.
    std::string w = format_string("W> got improper status log message '%c'", c);
    make_printable(w);
    write_user_message_record(thread_num, LogLevelWarning, w.size(), w.data());
}

// Writes an already formatted, sanitised message at the level of its status
// character.
static void emit_user_message(int thread, const std::string &text)
{
    char c = text.empty() ? '\0' : text[0];
    int level = level_for_status(c);
    if (level < 0) {
        log_improper_status(c);
        level = LogLevelInfo;
    }
    write_user_message_record(thread, uint8_t(level), text.size(), text.data());
    // The hook runs after the write, so the error that triggered it comes before whatever the hook
    // logs.
    if (level == LogLevelError)
        fire_first_error_hook();
}

// The status character of the format decides early (a debug message costs
// nothing); an error text that only appears after formatting ("%s") still
// marks the failure, so that no error record can stand beside a "pass".
static bool format_message(std::string &text, int failing_thread, const char *fmt, va_list ap)
{
    if (fmt[0] == 'd')
        return false;
    bool error = fmt[0] == 'E';
    // The failure is marked before the output check, so a test fails in a run without a log too.
    if (error) {
        maybe_trap_on_failure();
        record_first_failure(failing_thread);
    }
    // Without a log, only a format that starts with '%' still needs formatting, as its status
    // character is not known before that.
    if (!output_enabled() && fmt[0] != '%')
        return false;
    vformat_string(text, fmt, ap);
    make_printable(text);
    if (!error && !text.empty() && text[0] == 'E') {
        maybe_trap_on_failure();
        record_first_failure(failing_thread);
    }
    return output_enabled();
}

void log_message(int thread, const char *fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    bool write = format_message(text, thread, fmt, ap);
    va_end(ap);
    if (write)
        emit_user_message(thread, text);
}

static void vlog_platform_issue(int failing_thread, const char *fmt, va_list ap)
{
    std::string text;
    if (!format_message(text, failing_thread, fmt, ap))
        return;
    // Goes in behind the status: "E> bus error" becomes "E> Platform issue: bus error". The min()
    // keeps a text shorter than three characters from making insert() throw.
    text.insert(std::min<size_t>(3, text.size()), "Platform issue: ");
    // The text goes to the stream of thread -1, while the failure was charged to `failing_thread`.
    emit_user_message(-1, text);
}

void log_platform_issue(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog_platform_issue(thread_num, fmt, ap);
    va_end(ap);
}

void log_platform_issue_for(int failing_thread, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog_platform_issue(failing_thread, fmt, ap);
    va_end(ap);
}

void log_skip(int thread, SkipCategory category, const char *fmt, ...)
{
    // Marked before the output check, so that the skip counts in a run without a log.
    mark_thread_skipped(thread);
    if (!output_enabled())
        return;
    std::string reason;
    va_list ap;
    va_start(ap, fmt);
    vformat_string(reason, fmt, ap);
    va_end(ap);
    make_printable(reason);
    if (!reason.empty() && reason.back() == '\n')
        reason.pop_back();
    // The body is one category byte followed by the reason, in a single record; readers have to
    // split off that first byte. The message limit does not apply here.
    uint8_t cat = category;
    struct iovec v[2] = { { &cat, 1 }, { reason.data(), reason.size() } };
    write_record(thread_state_for(thread), Skip, LogLevelWarning, v, 2);
}

void log_test_option_used(std::string_view key, const KnobValue &value)
{
    // Without knobs given for the run, reads of defaults would only fill the log.
    if (!output_enabled() || !app->shmem->settings.test_knobs_given)
        return;
    std::string text = format_test_option_text(key, value);
    make_printable(text);
    struct iovec v = { text.data(), text.size() };
    write_record(thread_state_for(thread_num), TestOption, LogLevelWarning, &v, 1);
}

// Status handling shared by the structured writers; -1 means write nothing.
static int structured_level(int thread, char status)
{
    int level = level_for_status(status);
    if (level == LogLevelDebug)
        return -1;
    // The failure is marked ahead of the limit check below, so an error past the limit still fails
    // the test although its record is dropped.
    if (level == LogLevelError) {
        maybe_trap_on_failure();
        record_first_failure(thread);
    } else if (level < 0) {
        if (output_enabled())
            log_improper_status(status);
        level = LogLevelInfo;
    }
    if (!output_enabled() || limit_reached(thread_state_for(thread)))
        return -1;
    return level;
}

static void write_structured(int thread, char status, struct iovec *parts, int count)
{
    int level = structured_level(thread, status);
    if (level < 0)
        return;
    write_record(thread_state_for(thread), Structured, uint8_t(level), parts, count);
    if (level == LogLevelError)
        fire_first_error_hook();
}

// A null text is written as an empty one. The body starts with a newline, as it does in
// log_preformatted_with_prefix.
void log_preformatted_for_thread(int thread, char status, const char *text)
{
    std::string body = text ? text : "";
    make_printable(body);
    struct iovec v[2] = { { const_cast<char *>("\n"), 1 }, { body.data(), body.size() } };
    write_structured(thread, status, v, 2);
}

void log_preformatted(char status, const char *text) { log_preformatted_for_thread(thread_num, status, text); }

void log_preformatted_with_prefix(char status, size_t prefix_length, const char *prefix,
                                  const std::map<std::string, KnobValue> &values)
{
    // Copied by length, so the prefix needs no terminating zero.
    std::string p(prefix, prefix_length);
    make_printable(p);
    if (values.empty())
        log_preformatted(status, p.c_str());
    std::string text = format_value_map(values);
    make_printable(text);
    struct iovec v[4] = {
        { const_cast<char *>("\n"), 1 }, { p.data(), p.size() },
        { const_cast<char *>("\n"), 1 }, { text.data(), text.size() },
    };
    write_structured(thread_num, status, v, 4);
}

void write_context_record(size_t length, const char *text)
{
    write_stream_record(thread_num, Context, LogLevelWarning, length, text);
}

void log_context(const char *fmt, ...)
{
    if (!output_enabled())
        return;
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    vformat_string(text, fmt, ap);
    va_end(ap);
    write_context_record(text.size(), text.data());
}

static std::string caught_exception_text()
{
    // Null when std::terminate() was reached without an exception, for example by destroying a
    // std::thread that is still joinable.
    std::exception_ptr ex = std::current_exception();
    if (!ex)
        return "E> std::terminate() called without an exception";

    auto skip_star = [](const char *n) { return n[0] == '*' ? n + 1 : n; };
    std::string text = "E> Caught C++ exception of type ";
    const std::type_info *type = abi::__cxa_current_exception_type();
    // Stays non-zero unless the name is demangled; the handlers below then add a fallback name.
    int status = -1;
    char *demangled = type ? abi::__cxa_demangle(skip_star(type->name()), nullptr, nullptr, &status) : nullptr;
    if (demangled && status == 0)
        text += demangled;
    // __cxa_demangle allocates its result with malloc, and free() accepts the null of a failed
    // attempt.
    free(demangled);
    try {
        // Rethrowing is the way to find out whether the exception has a what() text. After `throw
        // 42` the second handler runs and the result is "E> Caught C++ exception of type int".
        std::rethrow_exception(ex);
    } catch (const std::exception &e) {
        if (status != 0)
            text += skip_star(typeid(e).name());
        const char *what = e.what();
        if (what && *what) {
            text += ": ";
            text += what;
        }
    } catch (...) {
        if (status != 0)
            text += "<unknown>";
    }
    return text;
}

// Marks the failure first, so that it stands even if building the text goes wrong, then writes the
// record and fires the hook. It ends in abort(), as a terminate handler must not return.
void terminate_handler()
{
    maybe_trap_on_failure();
    record_first_failure(thread_num);
    std::string text = output_enabled() ? caught_exception_text() : std::string("E> ");
    make_printable(text);
    write_user_message_record(thread_num, LogLevelError, text.size(), text.data());
    fire_first_error_hook();
    // The parent's own streams are never printed once it aborts.
    if (is_main_process()) {
        std::string why = caught_exception_text();
        make_printable(why);
        std::string line = format_string("%s: %s\n", program_invocation_name, why.c_str());
        ssize_t ignored = write(operator_stderr(), line.data(), line.size());
        (void)ignored;
        // abort() runs neither destructors nor atexit functions, so the settings have to be
        // restored here.
        if (restore_machine_settings)
            restore_machine_settings();
    }
    abort();
}

void record_first_failure(int thread)
{
    // A failure found on another worker's behalf (the serial machine-check
    // scan, a hang) belongs to that worker's CPU, not to the reporter's.
    int cpu = -1;
    if (thread >= 0 && thread != thread_num) {
        int index = cpu_index_of_thread(thread);
        if (index >= 0 && index < num_cpus())
            cpu = cpu_info_at(index)->cpu_number;
    }
    // Reached for the caller's own failure, for a negative thread and for a CPU index out of
    // range: the CPU the caller is running on now is taken.
    if (cpu < 0)
        cpu = sched_getcpu();
    record_thread_failure(thread, monotonic_now_ns(), cpu);
}

void mark_thread_skipped(int thread) { record_thread_skip(thread); }

// There is one pair of hooks per process, and both receive the same `data`, which has to stay
// valid until run_cleanup_hook has run.
void set_failure_hooks(void (*first_error)(void *), void *data, void (*cleanup)(void *))
{
    app->first_error_hook = first_error;
    app->hook_data = data;
    app->cleanup_hook = cleanup;
}

// Concerns the calling thread, even when the error was logged for another one; main threads,
// numbered below zero, do not fire it.
void fire_first_error_hook()
{
    if (!output_enabled() || thread_num < 0)
        return;
    PerThreadState *r = thread_state_for(thread_num);
    if (r->first_error_fired & 1)
        return;
    // Set before the call, so that an error logged inside the hook does not start it again.
    r->first_error_fired |= 1;
    if (app->first_error_hook)
        app->first_error_hook(app->hook_data);
}

// The pointers are cleared after the call, since the hook still needs hook_data. A second call
// does nothing, and the next test starts without hooks.
void run_cleanup_hook()
{
    if (app->cleanup_hook)
        app->cleanup_hook(app->hook_data);
    app->first_error_hook = nullptr;
    app->cleanup_hook = nullptr;
    app->hook_data = nullptr;
}

// ---- Reading ---------------------------------------------------------------

static size_t mapping_length(size_t size) { return (size + 4095) & ~size_t(4095); }

MappedStream map_stream_file(int fd)
{
    struct stat st;
    // mmap refuses a length of zero, so an empty file becomes an empty stream, as does one whose
    // size cannot be read.
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return {};
    size_t size = size_t(st.st_size);
    // The length is rounded up to 4096-byte pages, 5000 bytes to 8192, and unmap_stream derives
    // the same length from `size`. Only the first `size` bytes are records.
    void *p = mmap(nullptr, mapping_length(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "%s: failed to map file to memory: %s\n", program_invocation_name, strerror(errno));
        exit(exit_os_error);
    }
    return { static_cast<const char *>(p), size };
}

void unmap_stream(MappedStream &s)
{
    if (s.size)
        munmap(const_cast<char *>(s.base), mapping_length(s.size));
    // An emptied stream makes a second unmap_stream do nothing.
    s = {};
}

MappedStream map_thread_stream(const PerThreadState *r)
{
    if (std::atomic_ref<const int32_t>(r->messages_logged).load() == 0)
        return {};
    return map_stream_file(r->log_fd);
}

void truncate_thread_log(PerThreadState *r)
{
    // ftruncate leaves the file offset where it was; without the seek, the next record would land
    // behind a hole of zero bytes. Processes that inherited the descriptor by fork share this
    // offset.
    lseek(r->log_fd, 0, SEEK_SET);
    int ignored = ftruncate(r->log_fd, 0);
    (void)ignored;
    // Also gives the thread its full message allowance again.
    r->messages_logged = 0;
}

void release_thread_stream(PerThreadState *r, MappedStream &s)
{
    if (!s.size)
        return;
    unmap_stream(s);
    truncate_thread_log(r);
}

bool next_stream_record(const MappedStream &s, size_t &offset, StreamRecord &out)
{
    // The offset is compared first, so that the subtraction cannot wrap below zero.
    if (offset > s.size || s.size - offset < sizeof(MessageRecordHeader))
        return false;
    // Bodies have any length, so a header can start at an unaligned address and is copied out
    // instead of read in place.
    MessageRecordHeader h;
    memcpy(&h, s.base + offset, sizeof(h));
    size_t body = offset + sizeof(h);
    // A record that was cut short ends the walk: a header announcing 30 bytes with 20 left is not
    // returned, and `offset` stays in front of it.
    if (h.length > s.size - body)
        return false;
    out.type = LogRecordType(h.type);
    out.level = h.level;
    // The view points into the mapping and is valid only until unmap_stream.
    out.body = std::string_view(s.base + body, h.length);
    offset = body + h.length;
    return true;
}

// Returns the first skip record's body, category byte included, or an empty string. It does not
// truncate the stream, which can still be printed later.
std::string thread_find_skip_record(int thread)
{
    MappedStream s = map_stream_file(thread_state_for(thread)->log_fd);
    std::string found;
    for_each_stream_record(s, [&](const StreamRecord &r) {
        if (r.type != Skip)
            return true;
        // Copied here because the mapping is gone before the function returns.
        found.assign(r.body);
        return false;
    });
    unmap_stream(s);
    return found;
}

bool stream_has_only_skips(bool skip_flag, const MappedStream &s)
{
    if (!skip_flag)
        return false;
    // Stays true for a flagged thread whose stream has no records at all.
    bool only = true;
    for_each_stream_record(s, [&](const StreamRecord &r) { return only = r.type == Skip; });
    return only;
}

const char *skip_category_name(SkipCategory c)
{
    // Indexed by the category's value, so the names have to keep the order of SkipCategory. A
    // value past the end gets the first text.
    static const char *const names[] = {
        "NO CATEGORY PRESENT", "CpuNotSupported", "CpuTopologyIssue", "TestResourceIssue",
        "OSResourceIssue", "OsNotSupported", "DeviceNotFound", "DeviceNotConfigured",
        "Unknown", "IgnoredMceCategory", "Runtime", "TestObsolete", "Selftest",
    };
    return unsigned(c) < std::size(names) ? names[c] : names[0];
}

void create_thread_streams()
{
    // In exec_each_test mode the descriptors must survive the exec, as the new program writes into
    // the same streams.
    bool cloexec = app->fork_mode != ForkMode::exec_each_test;
    // A test child opens just the first main-thread stream; the parent opens one for each slice.
    int slices = 1;
    if (!in_test_child())
        slices = app->shmem->slice_count;
    for (int i = 0; i < slices; ++i)
        app->main_thread_data[i].log_fd = open_memfd(cloexec);
    for (int i = 0; i < thread_count(); ++i)
        app->thread_data[i].log_fd = open_memfd(cloexec);
}
