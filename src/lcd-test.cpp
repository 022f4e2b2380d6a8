/*
 * The framebuffer display (see lcd-test.h).
 */
#include "src/lcd-test.h"

#include "platform/device.h"
#include "src/logging.h"

#include <cerrno>
#include <fcntl.h>

int flash_write_image(const char *path, int slot)
{
    int fd = dev_open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        VQX_LOG("%s could not open frame buffer device. Error - %i\n", errno);
        return 1;
    }
    dev_close(fd);
    VQX_LOG("%sflash_write_image: screen %d not programmed with %s\n", slot, path);
    return 1;
}
