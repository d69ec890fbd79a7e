#include "ulog.h"
#include "exit_status.h"
#include "app_state.h"
#include "logging/output.h"
#include "logging/text_format.h"
#include "random.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MAP_SHARED_VALIDATE
#  define MAP_SHARED_VALIDATE 0x03
#endif
#ifndef MAP_SYNC
#  define MAP_SYNC 0x80000
#endif

static constexpr int64_t window_size = 65536;

int parse_ulog_option(const std::vector<const char *> &args)
{
    if (args.empty())
        return 0;
    struct Pair {
        std::string file;
        int64_t offset;
    };
    std::vector<Pair> pairs;
    for (const char *text : args) {
        const char *eq = strchr(text, '=');
        if (!eq) {
            fprintf(stderr, "%s: --ulog: argument must be in the form FILE=OFFSET: '%s'\n",
                    program_invocation_name, printable_line(text).c_str());
            return exit_usage;
        }
        std::string file(text, eq);
        const char *p = eq + 1;
        for (;;) {
            char *end;
            errno = 0;
            long long v = strtoll(p, &end, 0);
            if (errno || end == p || (*end != '\0' && *end != ',') || v < 0) {
                fprintf(stderr, "%s: --ulog: invalid offset '%s'\n", program_invocation_name, printable_line(p).c_str());
                return exit_usage;
            }
            pairs.push_back({ file, v });
            if (*end == '\0')
                break;
            p = end + 1;
        }
    }
    if (pairs.size() != 3) {
        fprintf(stderr, "%s: --ulog requires exactly %zu file=offset arguments, got %zu\n",
                program_invocation_name, size_t(3), pairs.size());
        return exit_usage;
    }
    // A word that does not fit its window would be a SIGBUS at the first test.
    for (const Pair &pr : pairs) {
        if ((pr.offset & (window_size - 1)) > window_size - 4) {
            fprintf(stderr, "%s: --ulog: invalid offset '%lld': the word crosses a 64 KiB boundary\n",
                    program_invocation_name, (long long)pr.offset);
            return exit_usage;
        }
    }

    struct Open {
        std::string name;
        OwnedFd fd;
    };
    struct Mapping {
        int fd;
        int64_t window;
        void *address;
    };
    std::vector<Open> opened;
    std::vector<Mapping> mappings;
    // Nothing is kept of a refused argument list.
    auto refuse = [&mappings](int status) {
        for (const Mapping &m : mappings)
            munmap(m.address, window_size);
        return status;
    };
    uint32_t *words[3] = {};
    std::vector<UlogTarget> targets(3);
    for (int i = 0; i < 3; ++i) {
        const Pair &pr = pairs[i];
        int fd = -1;
        for (const Open &o : opened)
            if (o.name == pr.file)
                fd = o.fd.get();
        if (fd < 0) {
            OwnedFd file(open(pr.file.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
            if (!file) {
                fprintf(stderr, "%s: --ulog: cannot open '%s': %s\n", program_invocation_name,
                        printable_line(pr.file).c_str(), strerror(errno));
                return refuse(exit_no_input);
            }
            fd = file.get();
            opened.push_back({ pr.file, std::move(file) });
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pr.offset + 4 > st.st_size) {
            fprintf(stderr, "%s: --ulog: invalid offset '%lld': beyond the end of '%s'\n",
                    program_invocation_name, (long long)pr.offset, printable_line(pr.file).c_str());
            return refuse(exit_usage);
        }
        int64_t window = pr.offset & ~(window_size - 1);
        void *address = nullptr;
        for (const Mapping &m : mappings)
            if (m.fd == fd && m.window == window)
                address = m.address;
        if (!address) {
            address = mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_SHARED_VALIDATE | MAP_SYNC, fd, window);
            if (address == MAP_FAILED && errno == EOPNOTSUPP) {
                address = mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, window);
                if (address != MAP_FAILED && !S_ISREG(st.st_mode))
                    fprintf(stderr, "# --ulog: MAP_SYNC not supported on '%s', falling back to MAP_SHARED\n",
                            printable_line(pr.file).c_str());
            }
            if (address == MAP_FAILED) {
                fprintf(stderr, "%s: --ulog: mmap of '%s' at offset 0x%tx failed: %s\n", program_invocation_name,
                        printable_line(pr.file).c_str(), ptrdiff_t(window), strerror(errno));
                return refuse(exit_os_error);
            }
            mappings.push_back({ fd, window, address });
        }
        words[i] = reinterpret_cast<uint32_t *>(static_cast<char *>(address) + (pr.offset - window));
        UlogTarget &target = targets[i];
        target.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        target.offset = pr.offset;
        target.file = pr.file;
    }
    for (int i = 0; i < 3; ++i)
        app->ulog_words[i] = words[i];
    app->ulog_targets = std::move(targets);
    return 0;
}

static uintptr_t page_size()
{
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    return page;
}

static void word_no_longer_recorded(int i)
{
    UlogTarget &t = app->ulog_targets[i];
    logging_printf(0, "# WARNING: --ulog: '%s' is now shorter than offset %lld: that marker word is no longer "
                   "recorded\n", printable_line(t.file).c_str(), (long long)t.offset);
    t.fd.reset();
}

// A store to a page of the mapping that lies wholly beyond the end of the
// file is a SIGBUS. When the file was cut short under the word, the pages
// of the word are replaced by private memory: the stores go on, the file
// just no longer records them, and the operator is told once.
static void check_word_still_in_file(int i)
{
    UlogTarget &t = app->ulog_targets[i];
    struct stat st;
    if (!t.fd || fstat(t.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || t.offset + 4 <= st.st_size)
        return;

    const uintptr_t page = page_size();
    uintptr_t word = reinterpret_cast<uintptr_t>(app->ulog_words[i]);
    for (uintptr_t p = word & ~(page - 1); p < word + 4; p += page) {
        int64_t file_offset = t.offset - int64_t(word - p);
        if (file_offset < st.st_size)
            continue;       // still backed by the file (its last page)
        mmap(reinterpret_cast<void *>(p), page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0);
    }
    word_no_longer_recorded(i);
}

// The file can still be cut short between that check and the stores. While
// they run, a SIGBUS on a page of a marker word puts private memory over
// that page and lets the store finish; the words it hit are told about
// afterwards. Any other SIGBUS comes back under the action set before.
static struct sigaction sigbus_before_stores;
static volatile sig_atomic_t words_hit_by_sigbus;      // bit i: word i

static bool page_holds_word(uintptr_t page, int i)
{
    uintptr_t word = reinterpret_cast<uintptr_t>(app->ulog_words[i]);
    return page >= (word & ~(page_size() - 1)) && page <= ((word + 3) & ~(page_size() - 1));
}

static void replace_faulting_word_page(int, siginfo_t *info, void *)
{
    uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size() - 1);
    int hit = 0;
    if (info->si_code > 0)          // raised by the kernel for an access, not sent
        for (int i = 0; i < 3; ++i)
            if (page_holds_word(page, i))
                hit |= 1 << i;
    if (hit && mmap(reinterpret_cast<void *>(page), page_size(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        words_hit_by_sigbus = words_hit_by_sigbus | hit;
        return;
    }
    sigaction(SIGBUS, &sigbus_before_stores, nullptr);
}

void ulog_test_started(TestDescriptor *test)
{
    if (!app->ulog_words[0])
        return;
    for (int i = 0; i < 3; ++i)
        check_word_still_in_file(i);
    uint32_t retest = app->current_iteration <= 0 ? uint32_t(-app->current_iteration) & 0xff : 0;

    page_size();        // not first called in the handler
    words_hit_by_sigbus = 0;
    struct sigaction sa = {};
    sa.sa_sigaction = replace_faulting_word_page;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &sigbus_before_stores);
    *const_cast<volatile uint32_t *>(app->ulog_words[0]) = (test->numeric_id << 8) | retest;
    *const_cast<volatile uint32_t *>(app->ulog_words[1]) = random_global_seed_u32();
    *const_cast<volatile uint32_t *>(app->ulog_words[2]) = 0;
    sigaction(SIGBUS, &sigbus_before_stores, nullptr);

    for (int i = 0; i < 3; ++i)
        if ((words_hit_by_sigbus & (1 << i)) && app->ulog_targets[i].fd)
            word_no_longer_recorded(i);
}
