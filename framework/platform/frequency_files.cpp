/*
 * Reads and writes small text files whose paths are first mapped through platform_path. The read
 * functions share read_text, which loads the start of the file, and first_word, which cuts one
 * word out of it; read_words repeats that cut until the text is used up. Output parameters are set
 * only on success. A file that cannot be opened is reported on stderr before the exit status is
 * returned.
 */
#include "platform/frequency_files.h"
#include "exit_status.h"

#include "logging/logging.h"
#include "owned_fd.h"
#include "platform/platform_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <charconv>

// The format has to take exactly one int; a result longer than 159 characters is cut there.
std::string frequency_file_path(const char *format, int number)
{
    char buf[160];
    snprintf(buf, sizeof(buf), format, number);
    return buf;
}

static void print_read_error(const std::string &real_path, int error)
{
    std::string shown = real_path;
    make_printable(shown);
    fprintf(stderr, "%s: cannot read from file: %s: %s\n", program_invocation_name, shown.c_str(), strerror(error));
}

// Enough for any word these files hold; a longer one is cut, never grown without bound.
static constexpr size_t max_file_text = 4096;

static int read_text(const std::string &path, std::string &real_path, std::string &text)
{
    real_path = platform_path(path);
    OwnedFd fd(open(real_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        print_read_error(real_path, errno);
        return exit_io_error;
    }
    char buf[max_file_text];
    size_t have = 0;
    // A read may return less than was asked for, so this goes on until end of file or a full
    // buffer; a signal merely repeats the read.
    while (have < sizeof(buf)) {
        ssize_t n = read(fd.get(), buf + have, sizeof(buf) - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += size_t(n);
    }
    fd.reset();
    text.assign(buf, have);
    return 0;
}

static std::string first_word(const std::string &text)
{
    static const char space[] = " \t\n\r\v\f";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_first_of(space, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int read_first_word(const std::string &path, std::string &word)
{
    std::string real_path, text;
    if (int r = read_text(path, real_path, text))
        return r;
    word = first_word(text);
    return 0;
}

int read_words(const std::string &path, std::vector<std::string> &words)
{
    std::string real_path, text;
    if (int r = read_text(path, real_path, text))
        return r;
    words.clear();
    for (;;) {
        std::string w = first_word(text);
        if (w.empty())
            break;
        words.push_back(w);
        // Only whitespace can stand before the first word, so find hits that word itself and not a
        // later copy.
        text.erase(0, text.find(w) + w.size());
    }
    return 0;
}

int read_khz(const std::string &path, int32_t &khz)
{
    std::string real_path, text;
    if (int r = read_text(path, real_path, text))
        return r;
    std::string word = first_word(text);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word has to be a number: "1200000" passes, while "1200MHz", "-5", "0" and a value
    // too large for 32 bits are refused.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || value <= 0) {
        print_read_error(real_path, EINVAL);
        return exit_io_error;
    }
    khz = value;
    return 0;
}

int write_frequency_text(const std::string &path, const std::string &text)
{
    std::string real_path = platform_path(path);
    OwnedFd fd(open(real_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the strings below may change errno.
        int error = errno;
        std::string shown_text = text, shown_path = real_path;
        make_printable(shown_text);
        make_printable(shown_path);
        fprintf(stderr, "%s: cannot write \"%s\" to file \"%s\". Make sure the user is root: %s\n",
                program_invocation_name, shown_text.c_str(), shown_path.c_str(), strerror(error));
        return exit_needs_root;
    }
    ssize_t ignored = write(fd.get(), text.data(), text.size());
    (void)ignored;
    return 0;
}
