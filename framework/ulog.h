#pragma once
// --ulog: three marker words kept in user-named files (or devices), updated
// at every test start so that the last one survives a crash of the whole
// machine: the test and retest, the random seed, and a zero.
#include "owned_fd.h"

#include <cstdint>
#include <string>
#include <vector>

struct TestDescriptor;

// A file behind a --ulog marker word, kept open so that a file cut short
// under the word is noticed before the store that would fault on it.
struct UlogTarget {
    OwnedFd fd;
    int64_t offset = 0;
    std::string file;
};

// Maps the words the FILE=OFFSET[,OFFSET...] arguments name (three in all).
// Returns 0, or the exit status after the error was told on standard error
// (64: a bad argument, 66: a file cannot be opened, 71: it cannot be mapped).
int parse_ulog_option(const std::vector<const char *> &args);
// Stores the words for the test about to start.
void ulog_test_started(TestDescriptor *test);
