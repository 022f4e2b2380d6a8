/*
 * vqx-simctl: sends commands to a running simulated terminal's control socket.
 *
 *   vqx-simctl ROOT COMMAND...    one command ("vqx-simctl /tmp/t key enter")
 *   vqx-simctl ROOT               one command per line from standard input
 *
 * vqx-simctl --help               this usage
 *
 * Prints each answer line. Exit status: 0 when every answer is "ok ...",
 * 1 when one is "error ..." or the socket closed early, 2 on a usage error or
 * when the socket cannot be reached.
 */
#include "sim/sim_control_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void print_usage(FILE *to)
{
    fprintf(to, "usage: vqx-simctl ROOT COMMAND...   one command (vqx-simctl /tmp/t key enter)\n"
                "       vqx-simctl ROOT              one command per line from standard input\n"
                "  ROOT is the simulated terminal's root; \"vqx-simctl ROOT help\" lists the\n"
                "  commands. Exit status: 0 every answer was \"ok ...\", 1 one was \"error ...\"\n"
                "  or the socket closed early, 2 bad usage or no terminal on ROOT.\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        return 0;
    }
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    int fd = sim_control_connect(argv[1]);
    if (fd < 0) {
        const std::string path = std::string(argv[1]) + SIM_CONTROL_SOCKET;
        if (errno == ENAMETOOLONG)
            fprintf(stderr, "vqx-simctl: path too long: %s\n", path.c_str());
        else
            fprintf(stderr, "vqx-simctl: cannot reach %s: %s (is vqx-sim running?)\n",
                    path.c_str(), strerror(errno));
        return 2;
    }
    int status = 0;
    auto run = [&](const std::string &command) {
        std::string answer;
        if (!sim_control_ask(fd, command, &answer)) {
            fprintf(stderr, "vqx-simctl: the control socket closed\n");
            status = 1;
            return false;
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
        if (answer.rfind("ok", 0) != 0)
            status = 1;
        return true;
    };
    if (argc > 2) {
        std::string command;
        for (int i = 2; i < argc; i++)
            command += std::string(i > 2 ? " " : "") + argv[i];
        run(command);
    } else {
        for (std::string line; std::getline(std::cin, line);)
            if (line.find_first_not_of(" \t") != std::string::npos && !run(line))
                break;
    }
    close(fd);
    return status;
}
