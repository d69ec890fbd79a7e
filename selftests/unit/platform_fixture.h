#pragma once
// Platform roots for unit tests: checked-in fixture trees and scratch trees
// written by the test itself.
#include "platform/platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The selftests source directory is built in; VELMORA_SELFTEST_DIR points
// elsewhere when the tree has moved since the build.
inline std::string fixture_root(const char *name)
{
    const char *dir = getenv("VELMORA_SELFTEST_DIR");
    std::string base = dir && *dir ? dir : VELMORA_SELFTEST_SOURCE_DIR;
    return base + "/fixtures/" + name;
}

// A scratch platform tree, removed at the end of the test.
class ScratchRoot {
public:
    ScratchRoot()
    {
        char tmpl[] = "/tmp/velmora-root-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~ScratchRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Writes (truncating, same inode when it exists) a file below the root.
    void write(const std::string &path, const std::string &text) const
    {
        std::filesystem::path p = dir + path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    void mkdir(const std::string &path) const { std::filesystem::create_directories(dir + path); }
    std::string path(const std::string &p) const { return dir + p; }
    std::string dir;
};

// Points the platform root somewhere for the life of the object.
class RootGuard {
public:
    explicit RootGuard(const std::string &root) { set_platform_root(root); }
    ~RootGuard() { set_platform_root(""); }
};
