/*
 * Set-up of the contactless kernels (see ctls_setup.h).
 */
#include "src/ctls_setup.h"

void CleanTornLogs(void)
{
}
