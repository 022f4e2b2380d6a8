/*
 * vqx, the terminal build: the application's main on the device's own paths
 * and devices. See src/startup.h.
 */
#include "src/startup.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    int code = vqx_main(argc, argv);
    /* The transports' worker threads outlive the main loop (they are told to
     * stop, not joined): the process ends without running static destructors
     * under them. */
    fflush(stdout);
    _exit(code);
}
