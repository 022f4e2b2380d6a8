// The idle screen with no host: the whole process's CPU time while the screen
// redraws twice a second on the simulated display, as a share of one core.
// Measured twice: with the simulated display writing each frame as a scaled
// PNG picture (as vqx-sim runs), and with the pictures off, which is the
// application alone as on the terminal. Target: under 2 % for the latter
// (ratio share / 2 % printed; at most 1 meets it). The process's resident and
// private dirty memory at idle are printed too.
#include "bench/proc_stats.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/comms_manager.h"
#include "src/idle-screen.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <time.h>

namespace {

double cpu_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

} // namespace

int main()
{
    SimRoot root;
    if (!root.ok()) {
        fprintf(stderr, "no simulated root\n");
        return 1;
    }
    auto fb = sim_framebuffer_install();
    auto power = sim_install<SimPower>(); /* the battery, not charging */
    Environment.display_present = 1;
    comms_status_set(1, 4); /* Bluetooth idle, Wi-Fi idle: icons blink */
    comms_status_set(3, 4);
    read_idle_screen_config("/home/zazu-zavu/VQX-Production.cfg",
                            "/home/zazu-zavu/VQX-Dynamic.cfg");
    if (idle_screen_init() != 0 || idle_screen() != 0) {
        fprintf(stderr, "idle screen did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); /* settled */
    double share[2];
    for (int pictures = 1; pictures >= 0; pictures--) {
        fb->set_pictures(pictures == 1);
        const int frames0 = fb->frames();
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        share[pictures] = cpu / wall * 100.0;
        printf("idle screen, %s: %d frames in %.1f s, CPU %.3f s = %.2f %% of one core\n",
               pictures ? "with the simulator's screen pictures" : "application alone",
               fb->frames() - frames0, wall, cpu, share[pictures]);
    }
    proc_stats::print_memory(getpid(), "of this process at idle");
    stop_idle_screen_display_thread();
    printf("ratio CPU share / 2 %% target, application alone: %.2f (%s)\n", share[0] / 2.0,
           share[0] < 2.0 ? "met" : "missed");
    return 0;
}
