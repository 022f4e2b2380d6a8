/*
 * Software installation (see installer.h).
 */
#include "src/installer.h"

int ProcessSoftwareUpdate(int)
{
    return 0;
}
