// A bare root folder for a test: an empty temporary folder named by VQX_ROOT,
// removed with everything in it at the end. For modules that need a few files
// of their own under the root and none of the simulated terminal's. Header only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class ScratchRoot {
public:
    ScratchRoot()
    {
        char dir[] = "/tmp/vqx-root-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            path_ = dir;
            setenv("VQX_ROOT", dir, 1);
        }
    }
    ~ScratchRoot()
    {
        unsetenv("VQX_ROOT");
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // Writes text to the unrooted path, its folders made.
    void write(const std::string &path, const std::string &text) const
    {
        std::filesystem::path full = path_ + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << text;
    }
    bool exists(const std::string &path) const
    {
        return std::filesystem::exists(path_ + path);
    }

private:
    std::string path_;
};
