/*
 * Checks who closes a descriptor: OwnedFd closes what it holds, while FdSlot closes only what it
 * was given with own(), not what was lent. The tests keep the raw number aside and ask the kernel
 * about it after the wrapper has moved, reset or ended.
 */
#include "owned_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD fails on a closed number. The answer holds only until another open reuses that number,
// so the tests ask right after the close.
bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(OwnedFd, ClosesOnceWhenItsOwnerEnds)
{
    // Declared outside the block so that it outlives the owner.
    int raw;
    {
        OwnedFd fd(open_null());
        raw = fd.get();
        ASSERT_GE(raw, 0);
        EXPECT_TRUE(fd);
    }
    EXPECT_FALSE(fd_is_open(raw));
}

TEST(OwnedFd, MoveHandsOverTheDutyToClose)
{
    OwnedFd a(open_null());
    int raw = a.get();
    OwnedFd b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.get(), raw);

    OwnedFd c(open_null());
    int other = c.get();
    c = std::move(b);                   // c's own descriptor goes
    EXPECT_FALSE(fd_is_open(other));
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(fd_is_open(raw));
}

TEST(OwnedFd, ReleaseAndResetAndClose)
{
    OwnedFd fd(open_null());
    int raw = fd.release();
    EXPECT_FALSE(fd.is_open());
    EXPECT_TRUE(fd_is_open(raw));

    fd.reset(raw);
    fd.reset(raw);                      // taking the same descriptor again keeps it
    EXPECT_TRUE(fd_is_open(raw));
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd_is_open(raw));
    EXPECT_EQ(fd.close(), 0);           // nothing held: nothing closed
}

TEST(OwnedFd, ClosingKeepsErrno)
{
    OwnedFd fd(open_null());
    // An arbitrary value that a successful close would not set itself.
    errno = ENOSPC;
    fd.reset();
    EXPECT_EQ(errno, ENOSPC);
}

TEST(FdSlot, ClosesWhatItOwnsNeverWhatIsLent)
{
    int lent = open_null();
    int owned = open_null();
    {
        FdSlot slot(lent);
        EXPECT_EQ(slot.get(), lent);
        EXPECT_FALSE(slot.owns());
        slot.own(owned);
        EXPECT_EQ(slot.get(), owned);
        slot.lend(lent);                    // the owned one goes, the lent one is only held
        EXPECT_FALSE(fd_is_open(owned));
        EXPECT_EQ(slot.get(), lent);
        EXPECT_EQ(slot.close(), 0);
        EXPECT_EQ(slot.get(), -1);
        EXPECT_TRUE(fd_is_open(lent));
        // Ownership can be taken later: the descriptor spared by close() above now goes with the
        // slot.
        slot.own(lent);
    }
    EXPECT_FALSE(fd_is_open(lent)) << "an owned descriptor goes with its slot";
}

TEST(FdSlot, LendingWhatItOwnsGivesUpTheDutyOnly)
{
    int raw = open_null();
    {
        FdSlot slot;
        slot.own(raw);
        // Lending the descriptor already owned must not close it as the replaced one, so the test
        // closes it at the end.
        slot.lend(raw);
        EXPECT_FALSE(slot.owns());
        EXPECT_TRUE(fd_is_open(raw));
    }
    EXPECT_TRUE(fd_is_open(raw));
    close(raw);
}

} // namespace
