/*
 * Set-up of the contactless kernels.
 *
 * First version of the module: the entry point of the host command that asks
 * for the set-up; the kernels themselves are not driven yet.
 */
#pragma once

/* Brings the contactless kernels to a fresh state and removes expired torn
 * transaction logs. Main thread. */
void CleanTornLogs(void);
