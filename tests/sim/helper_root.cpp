// A test of its own simulated root (see helper_root.h).
#include "helper_root.h"

#include <fstream>
#include <iterator>

void RootTest::write(const std::string &p, const std::string &text) const
{
    std::ofstream(at(p), std::ios::binary) << text;
}

std::string RootTest::read(const std::string &p) const
{
    std::ifstream in(at(p), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
