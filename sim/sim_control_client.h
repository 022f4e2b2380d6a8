/*
 * The client end of the simulator's control socket (see sim_control.h): what
 * vqx-simctl and the whole-terminal tests use to send commands to a running
 * simulated terminal.
 */
#pragma once

#include <string>

/* The control socket's path inside a simulated root. */
constexpr char SIM_CONTROL_SOCKET[] = "/sim/control";

/* Connects to <root>/sim/control: the descriptor (close-on-exec), or -1 with
 * errno (ENAMETOOLONG when the path does not fit a socket address). */
int sim_control_connect(const std::string &root);

/* Sends one command line on fd and reads its answer line, without the line
 * end, into *answer: false when the socket fails or closes before the answer
 * ends. */
bool sim_control_ask(int fd, const std::string &command, std::string *answer);
