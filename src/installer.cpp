/*
 * Software installation (see installer.h).
 *
 * Paths are the terminal's; files are reached through the root folder, and the
 * tools take their path arguments inside it.
 */
#include "src/installer.h"

#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/console.h"
#include "src/file-search.h"
#include "src/idle-screen.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char PATH_TO_MSD[] = "/mnt/vfat/";
const char TEMP_FOLDER[] = "/home/zazu-zavu/VQXtempfiles/";
const char HOME[] = "/home/zazu-zavu/";
const char INSTALL_SCRIPT_NAME[] = "install";
const char INSTALL_SCRIPT_SIG[] = "install.sig";
const char INSTALLED_SCRIPT[] = "/usr/local/zazu-zavu/install";
const char INSTALL_TARGET[] = "/usr/local/zazu-zavu/";
const char TAVIX_AUTH[] = "/usr/bin/tavix-auth";
const char STALE_PACKAGES[] = "R800-*VQX-Vx-x-INST-V*";
const char OS_UPDATE_MARKER[] = "/tmp/os-update-in-progress";
const char PROGRESS_IMAGE[] = "/home/zazu-zavu/Wi-Fi-restart.bmp";

constexpr int RESULT_REBOOT = 0;
constexpr int RESULT_NO_SCRIPT_ERROR = 1;
constexpr int RESULT_FAILED = -1;

/* Fonts of older software: all four present means the new software was
 * replaced by an older one, which does not know the newer fonts. */
const char *const LEGACY_FONTS[] = {
    "/usr/local/zazu-zavu/16x30.bdf",
    "/usr/local/zazu-zavu/9x17.bdf",
    "/usr/local/zazu-zavu/8x16.bdf",
    "/usr/local/zazu-zavu/6x10.bdf",
};
const char *const NEWER_FONTS[] = {
    "/usr/local/zazu-zavu/Sazanami-Mincho-Regular-20.bdf",
    "/usr/local/zazu-zavu/Sazanami-Mincho-Regular-10.bdf",
    "/usr/local/zazu-zavu/14x28.bdf",
    "/usr/local/zazu-zavu/9x18.bdf",
    "/usr/local/zazu-zavu/6x12.bdf",
};

/* Delivered bitmaps renamed into place, both in the home folder. */
struct RenamedImage {
    const char *delivered;
    const char *installed;
};
const RenamedImage RENAMED_IMAGES[] = {
    {"VQX-init.bmp", "init.bmp"},
    {"VQX-shutdown.bmp", "shutdown.bmp"},
    {"VQX-restart.bmp", "Wi-Fi-restart.bmp"},
    {"VQX-idle.bmp", "idle-screen.bmp"},
    {"VQX-idle-0.bmp", "idle-screen-0.bmp"},
    {"VQX-idle-1.bmp", "idle-screen-1.bmp"},
    {"VQX-idle-2.bmp", "idle-screen-2.bmp"},
    {"VQX-idle-3.bmp", "idle-screen-3.bmp"},
};
constexpr unsigned SYSTEM_IMAGE_SLOTS = 32;

bool exists(const std::string &path)
{
    return vqx_access(path.c_str(), F_OK) == 0;
}

int auth_remove(const char *path)
{
    return tavix_system(TAVIX_AUTH, "tavix-auth", "--remove", path, nullptr);
}

/* Writes a delivered screen to its flash slot and deletes it whatever came. */
void install_flash_image(const std::string &path, int slot)
{
    if (!exists(path))
        return;
    VQX_LOG("%sInstalling: %s\n", path.c_str());
    flash_write_image(path.c_str(), slot);
    vqx_unlink(path.c_str());
}

/* The four legacy fonts present: the newer ones are removed. */
void remove_fonts_of_a_downgrade(void)
{
    unsigned found = 0;
    for (const char *font : LEGACY_FONTS)
        if (exists(font))
            VQX_LOG("%sLegacy font file %s found (%u)\n", font, ++found);
    if (found == sizeof LEGACY_FONTS / sizeof LEGACY_FONTS[0]) {
        VQX_LOG("%sLooks like an VQX downgrade with legacy fonts, removing irrelevant "
                "fonts.\n");
        for (const char *font : NEWER_FONTS) {
            VQX_LOG("%sRemoving font %s\n", font);
            auth_remove(font);
        }
    } else if (found > 0) {
        VQX_LOG("%sSome legacy fonts found, but not all - leaving new fonts alone just in "
                "case.\n");
    }
}

/* Finds name for the installation, extracting it from an archive when needed:
 * 0 with *path set (or left empty when nowhere), 1 on a search error. */
int find_for_install(const char *folder, const char *name, std::string *path)
{
    char *found = nullptr;
    path->clear();
    if (search_for_file(folder, name, &found) != 0)
        return 1;
    if (found != nullptr) {
        *path = found;
        free(found);
    }
    return 0;
}

/* Sleeps ms milliseconds, resuming the rest after an interruption. */
void nap(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Waits for the install script as the start-up's wait for a user program does:
 * its exit status, or -1 when it stopped, was killed, cannot be waited for, or
 * the wait was given up for a terminating signal or an operating-system
 * update. */
int run_main_user_prog(pid_t pid)
{
    static const char fn[] = "run_main_user_prog";
    while (lastHandledSignal != SIGKILL && lastHandledSignal != SIGTERM) {
        if (exists(OS_UPDATE_MARKER)) {
            VQX_LOG("%s%s: Exiting due to os-upgrade notification\n", fn);
            return RESULT_FAILED;
        }
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
        if (r == 0) {
            nap(20);
            continue;
        }
        if (r == pid && WIFEXITED(status))
            return WEXITSTATUS(status);
        if (r == pid && (WIFSTOPPED(status) || WIFSIGNALED(status))) {
            VQX_LOG("%s%s: Exit status not specified.\n", fn);
            return RESULT_FAILED;
        }
        VQX_LOG("%s%s: Wait for exit status failed.\n", fn);
        return RESULT_FAILED;
    }
    VQX_LOG("%s%s: Exiting due to signal %i\n", fn, (int)lastHandledSignal);
    return RESULT_FAILED;
}

/* Starts the installed script and waits for it: its status as above. */
int execute_install_script(void)
{
    VQX_LOG("%sExecuting install script\n");
    char path[PATH_MAX];
    if (vqx_path(INSTALLED_SCRIPT, path, sizeof path) != 0)
        return RESULT_FAILED;
    char name[] = "install";
    char *argv[] = {name, nullptr};
    ForkRecord record = {path, argv, -1};
    fflush(stdout);
    tavix_nofork(wrapped_fork, &record);
    if (record.pid < 0)
        return RESULT_FAILED;
    return run_main_user_prog(record.pid);
}

/* The progress shown while an update runs, and its end. */
void show_progress(int selector)
{
    if (Environment.display_present) {
        Display_Image(PROGRESS_IMAGE);
        if (selector == 1 && Environment.hardware_id == 10)
            led_blink_stop(LED_COMMS);
    } else {
        if (selector == 1)
            led_blink_stop(LED_COMMS);
        led_blink_start(LED_BLINK_INSTALL, 500, 500);
        led_on(LED_INSTALL, 255);
    }
}

void end_progress(int selector)
{
    Display_Comms_State();
    if (Environment.display_present) {
        if (selector == 0 && stop_idle_screen_display_thread() != 0)
            VQX_LOG("%s%s: Failed to stop Idle-screen thread.\n", "ProcessSoftwareUpdate");
    } else {
        led_blink_stop(LED_BLINK_INSTALL);
        led_off(LED_INSTALL);
    }
}

} // namespace

void *wrapped_fork(void *record)
{
    ForkRecord *r = static_cast<ForkRecord *>(record);
    r->pid = fork();
    if (r->pid == 0) {
        execv(r->path, r->argv);
        _exit(-1);
    }
    return record;
}

void remove_install_script(void)
{
    FILE *f = vqx_fopen(INSTALLED_SCRIPT, "r");
    if (f == nullptr)
        return;
    fclose(f);
    if (auth_remove(INSTALLED_SCRIPT) != 0)
        VQX_LOG("%s Failed to remove install script\n");
}

void ProcessDisplayFiles(void)
{
    install_flash_image(std::string(HOME) + "VQX-boot.bmp", 0);
    for (unsigned slot = 0; slot < SYSTEM_IMAGE_SLOTS; slot++)
        install_flash_image(std::string(HOME) + "VQX-sysimage-" + std::to_string(slot) + ".bmp",
                            (int)slot);
    for (const RenamedImage &image : RENAMED_IMAGES) {
        std::string from = std::string(HOME) + image.delivered;
        if (!exists(from))
            continue;
        VQX_LOG("%sInstalling: %s\n", from.c_str());
        std::string to = std::string(HOME) + image.installed;
        vqx_unlink(to.c_str());
        if (vqx_rename(from.c_str(), to.c_str()) != 0)
            VQX_LOG("%sFailed to install %s. Error %i\n", image.installed, errno);
    }
}

int handle_installscript(const char *folder)
{
    VQX_LOG("%shandle_installation\n");
    remove_install_script();

    std::vector<std::string> stale;
    find_named(folder, STALE_PACKAGES, stale);
    for (const std::string &f : stale) {
        VQX_LOG("%sRemoving file: %s\n", f.c_str());
        vqx_unlink(f.c_str());
    }
    /* A script lying loose at the top of a folder is never run: one is taken
     * only from an archive or a subfolder. */
    for (const char *top : {PATH_TO_MSD, TEMP_FOLDER})
        for (const char *name : {INSTALL_SCRIPT_NAME, INSTALL_SCRIPT_SIG})
            vqx_unlink((std::string(top) + name).c_str());

    std::string script, signature;
    if (find_for_install(folder, INSTALL_SCRIPT_NAME, &script) != 0) {
        VQX_LOG("%sError checking %s for install script\n", folder);
        return RESULT_NO_SCRIPT_ERROR;
    }
    if (script.empty()) {
        VQX_LOG("%sFailed to find OS or VQX upgrade archives\n");
        return VQXConfig_install(folder);
    }
    if (find_for_install(folder, INSTALL_SCRIPT_SIG, &signature) != 0) {
        VQX_LOG("%sError checking %s for install script signature\n", folder);
        return RESULT_NO_SCRIPT_ERROR;
    }
    if (signature.empty()) {
        VQX_LOG("%sFailed to find install script signature in %s\n", folder);
        return RESULT_NO_SCRIPT_ERROR;
    }
    /* The tool checks the signature and places the script; only a run that
     * ended by itself with 0 counts as done, so a tool that is missing or was
     * killed never passes an unchecked script. */
    if (tavix_system(TAVIX_AUTH, "tavix-auth", "--install", script.c_str(), INSTALL_TARGET,
                     nullptr) != 0) {
        VQX_LOG("%sInstallation of install script failed.\n");
        return RESULT_FAILED;
    }
    int status = execute_install_script();
    if (status == 0)
        VQX_LOG("%sExecuted install script\n");
    else
        VQX_LOG("%sExecution of install script returned: %d\n", status);
    remove_install_script();
    return status;
}

int ProcessSoftwareUpdate(int selector)
{
    const char *folder = selector == 1 ? PATH_TO_MSD : TEMP_FOLDER;
    if (file_present(folder, INSTALL_SCRIPT_NAME) != 0 && !VQXConfig_file_present(selector))
        return 0;
    show_progress(selector);
    int result = handle_installscript(folder);
    ProcessDisplayFiles();
    if (result == RESULT_REBOOT) {
        remove_fonts_of_a_downgrade();
        VQX_LOG("%sREBOOT!\n");
        RebootRequested = 1;
        return 1;
    }
    VQX_LOG("%shandle_installscript result %d\n", result);
    if (result == VQX_INSTALL_RESET) {
        VQX_LOG("%sReset requested\n");
        ResetRequested = 1;
        return 1;
    }
    if (result == VQX_INSTALL_NO_RESET)
        VQX_LOG("%sReset not requested\n");
    end_progress(selector);
    return 0;
}
