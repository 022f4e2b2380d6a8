// Gzip-compressed tar archives for the tests, written member by member so that
// a test may put in what a careful tar would refuse to make: absolute names,
// ".." steps, links pointing anywhere, special files.
#pragma once

#include <string>
#include <vector>

struct TarMember {
    char type;               // '0' file, '1' hard link, '2' symbolic link, '5' folder, '6' fifo
    std::string name;
    std::string content;     // a file's bytes
    std::string link;        // a link's target
    unsigned mode = 0644;
};

// Writes the members as a ustar archive compressed with gzip at path; false on
// failure.
bool write_tgz(const std::string &path, const std::vector<TarMember> &members);
