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
    constexpr OwnedFd() = default;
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

// A descriptor written to that may or may not be this holder's to close: the
// log is a file the program opened, or the progress stream, or standard
// output, and only the first is closed by its holder. An owned descriptor is
// held by an OwnedFd; a lent one is only remembered.
class FdSlot {
public:
    constexpr FdSlot() = default;
    constexpr explicit FdSlot(int lent) : fd_(lent) {}
    FdSlot(const FdSlot &) = delete;
    FdSlot &operator=(const FdSlot &) = delete;

    int get() const { return fd_; }
    bool owns() const { return owner_.is_open(); }

    // Takes fd with the duty to close it; what was owned before is closed.
    void own(int fd)
    {
        owner_.reset(fd);
        fd_ = fd;
    }
    // Remembers fd without the duty; what was owned before is closed,
    // unless it is fd itself, which is then merely no longer owned.
    void lend(int fd)
    {
        if (owner_.get() == fd)
            owner_.release();
        else
            owner_.reset();
        fd_ = fd;
    }
    // Closes what is owned (a lent descriptor stays open) and holds nothing.
    // Returns close's result and errno, like OwnedFd::close.
    int close()
    {
        fd_ = -1;
        return owner_.close();
    }

private:
    OwnedFd owner_;
    int fd_ = -1;
};
