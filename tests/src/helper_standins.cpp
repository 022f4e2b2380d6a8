// The stand-ins' call records and answers under a simulated root.
#include "helpers.h"

namespace {

std::string state(const std::string &root, const std::string &file)
{
    return root + "/var/lib/vqx-sim/" + file;
}

} // namespace

std::string standin_calls(const std::string &root, const std::string &tool)
{
    return read_file(state(root, tool + ".calls"));
}

bool standin_answers(const std::string &root, const std::string &tool,
                     const std::string &lines)
{
    return write_file(state(root, tool + ".answers"), lines);
}
