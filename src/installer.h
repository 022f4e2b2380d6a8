/*
 * Software installation.
 *
 * Processes an update that arrives on the USB mass-storage volume /mnt/vfat/
 * (selector 1) or in the temporary files folder /home/zazu-zavu/VQXtempfiles/
 * (any other selector): a signed install script delivered inside an archive or
 * a subfolder is installed by the signing tool /usr/bin/tavix-auth as
 * /usr/local/zazu-zavu/install and run; without one the folder goes to the
 * configuration installation (VQXConfig_install). Pending display files are
 * written to the flash screens or renamed into place. The outcome becomes a
 * reboot request (the script ended with 0), a reset request (98) or nothing
 * (99 and any other result).
 *
 * A script lying loose at the top of either folder is deleted, never run, and
 * stale packages named "R800-*VQX-Vx-x-INST-V*" are removed first. While the
 * script runs the application waits for it, until a terminating signal is
 * handled or the marker /tmp/os-update-in-progress says that an operating-
 * system update has taken over.
 *
 * Main thread only: the system command that ends a file transfer, idle-time
 * handling when the volume is mounted, and start-up (the display files). The
 * host is not served meanwhile.
 */
#pragma once

#include <sys/types.h>

/* Runs an update from the USB volume (selector 1) or the temporary files
 * folder. 1 when a reboot or reset was requested (RebootRequested or
 * ResetRequested set), else 0. */
int ProcessSoftwareUpdate(int selector);

/* Finds, installs and runs the install script of folder: the script's exit
 * status (0 asks for a reboot); -1 when it cannot be installed, started or
 * waited for; 1 when the folder cannot be searched or the signature is missing;
 * VQXConfig_install's result (98 or 99) when there is no script. */
int handle_installscript(const char *folder);

/* Writes the delivered boot and system screens to the flash and renames the
 * delivered custom bitmaps into place. */
void ProcessDisplayFiles(void);

/* Has the signing tool remove /usr/local/zazu-zavu/install when it exists. */
void remove_install_script(void);

/* The child of wrapped_fork: the program it executes (a rooted path) with its
 * argument vector, and the process id once forked (-1 when fork failed). */
struct ForkRecord {
    const char *path;
    char *const *argv;
    pid_t pid;
};

/* Forks; the child executes record->path at once and ends with status -1 when
 * that fails. Stores the child's id in record->pid. Run through tavix_nofork,
 * so the fork happens under the process-spawning lock. Returns record. */
void *wrapped_fork(void *record);
