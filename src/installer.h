/*
 * Software installation: updates that arrive on the USB mass-storage volume or
 * in the temporary files folder.
 *
 * First version of the module: an update folder is not processed yet, so no
 * reboot or reset is ever requested. Main thread.
 */
#pragma once

/* Processes the update in the mass-storage volume (selector 1) or in the
 * temporary files folder (any other selector): 1 when a reboot or reset was
 * requested, else 0. */
int ProcessSoftwareUpdate(int selector);
