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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* Sends one line and reads its answer line: false when the socket fails. */
bool ask(int fd, const std::string &command, std::string *answer)
{
    std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size())
        return false;
    answer->clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n')
            return true;
        answer->push_back(c);
    }
    return false;
}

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
    std::string path = std::string(argv[1]) + "/sim/control";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "vqx-simctl: path too long: %s\n", path.c_str());
        return 2;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "vqx-simctl: cannot reach %s: %s (is vqx-sim running?)\n",
                path.c_str(), strerror(errno));
        return 2;
    }
    int status = 0;
    auto run = [&](const std::string &command) {
        std::string answer;
        if (!ask(fd, command, &answer)) {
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
