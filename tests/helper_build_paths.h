// The folders of the build, found when a test program runs rather than compiled
// in, so that the objects of a checkout in one folder are the same as those of a
// checkout in another (the compiler cache shares them between the two).
#pragma once

#include <fstream>
#include <string>
#include <unistd.h>

// The build tree: the folder that holds the running program, as every test
// program, tool and simulator program of a build lies at its top.
inline const std::string &vqx_binary_dir()
{
    static const std::string dir = [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string();
        size_t slash = exe.rfind('/');
        return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    }();
    return dir;
}

// The source tree that the build tree was configured from, as its cache names it.
inline const std::string &vqx_source_dir()
{
    static const std::string dir = [] {
        std::ifstream cache(vqx_binary_dir() + "/CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);)
            if (line.compare(0, key.size(), key) == 0)
                return line.substr(key.size());
        return std::string(".");
    }();
    return dir;
}

#define VQX_SOURCE_DIR vqx_source_dir()
#define VQX_BINARY_DIR vqx_binary_dir()
