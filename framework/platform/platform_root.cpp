/*
 * Puts one process-wide root string, created on first use, in front of absolute paths.
 */
#include "platform/platform_root.h"

static std::string &root_storage()
{
    static std::string root;
    return root;
}

const std::string &platform_root()
{
    return root_storage();
}

void set_platform_root(std::string root)
{
    // Paths bring their own leading slash, so "/tmp/x/" is kept as "/tmp/x" and "/" as empty.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    root_storage() = std::move(root);
}

std::string platform_path(const char *path)
{
    const std::string &root = root_storage();
    if (root.empty())
        return path;
    return root + path;
}

std::string platform_path(const std::string &path)
{
    return platform_path(path.c_str());
}
