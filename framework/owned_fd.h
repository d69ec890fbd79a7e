#pragma once
// The one owner of an open file descriptor: it is closed exactly once, when
// its owner goes out of scope or is reset, and moving the owner moves the
// duty to close it. Closing keeps errno, so an owner ending on an error path
// never hides the error the caller is about to report.
#include <cerrno>
#include <unistd.h>
#include <utility>

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    OwnedFd(OwnedFd &&other) noexcept : fd_(other.release()) {}
    OwnedFd &operator=(OwnedFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    explicit operator bool() const { return is_open(); }

    // Hands the descriptor over; the owner no longer closes it.
    int release() { return std::exchange(fd_, -1); }

    // Closes what is held (if anything) and takes fd instead.
    void reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) {
            int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

    // For the few callers that must see close's own error (a log file whose
    // last write-back fails there): returns close's result and errno.
    int close()
    {
        int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};
