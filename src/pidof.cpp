/*
 * Process lookup (see pidof.h).
 */
#include "src/pidof.h"

#include "platform/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

// Lists the process ids in /proc first, then opens each one's stat in sorted order and returns the
// first whose line contains the parenthesised name.
int get_pidof(const char *name)
{
    if (name == nullptr)
        return -1;
    std::string pattern = std::string("(") + name + ")";
    DIR *proc = vqx_opendir("/proc");
    if (proc == nullptr)
        return -1;
    std::vector<std::string> entries;
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long n = strtol(e->d_name, &end, 10);
        // Requires the whole name to be a number, so "self" is dropped.
        if (*e->d_name != '\0' && *end == '\0' && n >= 1 && n <= 65535)
            entries.push_back(e->d_name);
    }
    closedir(proc);
    // Compares text, not numbers: "10" comes before "9".
    std::sort(entries.begin(), entries.end());
    for (const auto &entry : entries) {
        FILE *f = vqx_fopen(("/proc/" + entry + "/stat").c_str(), "r");
        // A process may have exited since the listing, so the search continues.
        if (f == nullptr)
            continue;
        char line[513] = "";
        bool match = fgets(line, sizeof line, f) != nullptr && strstr(line, pattern.c_str());
        fclose(f);
        if (match)
            return atoi(entry.c_str());
    }
    return -1;
}
