/*
 * The simulated framebuffer (see sim_framebuffer.h).
 */
#include "sim/sim_framebuffer.h"

#include "Font-lib/raster.h"
#include "platform/display_dev.h"
#include "platform/root.h"
#include "sim/screen_picture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

// Plays a 1-bit display: bytes written to the device land in a raster, and each accepted write
// counts as a frame and, if pictures are on, becomes a PNG file. Both kinds of write meet in take,
// which runs the hook, applies the switches, copies the bytes and hands over to paint. paint wakes
// a painter thread and waits until the picture has caught up with that frame. One mutex guards the
// raster, the switches and the frame counts, and one condition variable carries both the request
// and the answer.
const SimScreenSize SIM_SCREEN_SIZES[5] = {
    {"132x64", 132, 64}, {"132x48", 132, 48}, {"128x64", 128, 64},
    {"256x128", 256, 128}, {"240x320", 240, 320},
};

namespace {

/* The picture is scaled up to about 1000 pixels across, at most 4 times. */
int picture_scale(int width)
{
    // A width of 132 gives 1024 / 132 = 7, held to 4; a width of 2000 gives 0, raised to 1. The
    // inner max keeps a width of 0 from dividing by zero.
    return std::clamp(1024 / std::max(width, 1), 1, 4);
}

} // namespace

SimFramebuffer::SimFramebuffer(int width, int height) : SimDevice(FRAMEBUFFER_DEVICE)
{
    set_geometry(width, height);
}

SimFramebuffer::~SimFramebuffer()
{
    {
        // The flag is set under the lock so that the painter cannot miss it between testing its
        // condition and going to sleep. The lock is released before the join because the painter
        // needs it to leave its wait.
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    painted_.notify_all();
    /* A forked child holds a copy of the painter that runs only in its parent. */
    if (painter_.joinable() && painter_pid_ == getpid())
        painter_.join();
    else if (painter_.joinable())
        painter_.detach();
    // The raster goes last, as the painter reads it until it has been joined.
    if (frame_ != nullptr)
        raster_delete(frame_);
}

// Only the raster and the size change: open descriptors keep their positions and the frame count
// goes on.
void SimFramebuffer::set_geometry(int width, int height)
{
    std::lock_guard<std::mutex> g(lock_);
    if (frame_ != nullptr)
        raster_delete(frame_);
    width_ = width;
    height_ = height;
    frame_ = raster_new((uint32_t)width, (uint32_t)height, 1);
}

void SimFramebuffer::fail_write(int err)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_write_ = err;
}

void SimFramebuffer::short_write(size_t bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    short_write_ = bytes;
}

void SimFramebuffer::set_pictures(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    pictures_ = on;
}

void SimFramebuffer::on_write(std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(lock_);
    on_write_ = std::move(hook);
}

int SimFramebuffer::frames() const
{
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
}

std::vector<uint8_t> SimFramebuffer::frame() const
{
    std::lock_guard<std::mutex> g(lock_);
    if (frame_ == nullptr)
        return {};
    return std::vector<uint8_t>(frame_->pMem, frame_->pMem + frame_->memSize);
}

std::string SimFramebuffer::ascii() const
{
    std::lock_guard<std::mutex> g(lock_);
    return raster_ascii(frame_);
}

std::string SimFramebuffer::picture_path() const
{
    return vqx_path("/sim/screen.png");
}

int SimFramebuffer::backlight() const
{
    std::lock_guard<std::mutex> g(lock_);
    return backlight_;
}

int SimFramebuffer::contrast() const
{
    std::lock_guard<std::mutex> g(lock_);
    return contrast_;
}

void SimFramebuffer::set_contrast(int value)
{
    std::lock_guard<std::mutex> g(lock_);
    contrast_ = (uint8_t)value;
}

// lock_ is not taken here, since frames() takes it and a std::mutex must not be locked twice by
// one thread.
std::string SimFramebuffer::report() const
{
    return picture_path() + " frames " + std::to_string(frames());
}

int SimFramebuffer::open(const char *path, int flags)
{
    int fd = SimDevice::open(path, flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(lock_);
        // The entry also marks the descriptor as open for take, which answers EBADF for one
        // without it.
        position_[fd] = 0;
    }
    return fd;
}

int SimFramebuffer::close(int fd)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // The entry goes before the descriptor is closed; afterwards the same number could already
        // belong to a new open, whose position would be lost.
        position_.erase(fd);
    }
    return SimDevice::close(fd);
}

ssize_t SimFramebuffer::write(int fd, const void *buf, size_t count)
{
    return take(fd, buf, count, nullptr);
}

ssize_t SimFramebuffer::pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // take advances this local copy, so the descriptor's own position does not move.
    size_t pos = (size_t)offset;
    return take(fd, buf, count, &pos);
}

ssize_t SimFramebuffer::take(int fd, const void *buf, size_t count, size_t *at)
{
    std::function<void()> hook;
    {
        // The hook is copied under the lock and run without it, so it may call the device's own
        // methods, even on_write. The checks follow the hook, so a switch it sets already affects
        // this write.
        std::lock_guard<std::mutex> g(lock_);
        hook = on_write_;
    }
    if (hook)
        hook();
    std::unique_lock<std::mutex> g(lock_);
    auto it = position_.find(fd);
    if (it == position_.end() || frame_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (fail_write_ != 0) {
        errno = fail_write_;
        return -1;
    }
    size_t &pos = at != nullptr ? *at : it->second;
    // After a full frame the position stands at the end, and another plain write there gets
    // ENOSPC; a positioned write at offset 0 still succeeds.
    if (pos >= frame_->memSize) {
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(count, size_t(frame_->memSize) - pos);
    if (short_write_ != 0)
        n = std::min(n, short_write_);
    memcpy(frame_->pMem + pos, buf, n);
    pos += n;
    // A write cut short counts as a frame too.
    frames_++;
    if (pictures_)
        paint(g);
    return (ssize_t)n;
}

void SimFramebuffer::paint(std::unique_lock<std::mutex> &g)
{
    // Threads other than the caller do not survive a fork, so waiting for the painter here would
    // never end. The child writes the picture itself. A child forked before the first picture has
    // no painter to inherit and starts its own below.
    if (painter_.joinable() && painter_pid_ != getpid()) {
        /* A forked child: its parent's painter is not here. */
        raster_write_png(frame_, picture_path(), picture_scale(width_));
        return;
    }
    const int frame = frames_;
    wanted_ = frame;
    if (!painter_.joinable()) {
        painter_pid_ = getpid();
        painter_ = std::thread([this] { painter(); });
    }
    painted_.notify_all();
    // The wait releases the lock, which lets the painter in. For frame 5, wanted_ becomes 5 and
    // the writer sleeps until painted_frames_ is at least 5. stopping_ ends the wait when no
    // further picture will come.
    painted_.wait(g, [&] { return painted_frames_ >= frame || stopping_; });
}

// Holds the lock except while waiting, so the raster can neither change nor be replaced while its
// picture is written. Recording frames_ rather than wanted_ lets one picture satisfy several
// waiting writers.
void SimFramebuffer::painter()
{
    pthread_setname_np(pthread_self(), "sim-screen");
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        painted_.wait(g, [&] { return stopping_ || wanted_ > painted_frames_; });
        if (stopping_)
            return;
        const int frame = frames_;
        raster_write_png(frame_, picture_path(), picture_scale(width_));
        painted_frames_ = frame;
        painted_.notify_all();
    }
}

// Returns 0 or an errno value. For the backlight arg is the value itself; for the geometry and
// contrast requests it is the address of the caller's data.
int SimFramebuffer::answer(unsigned long request, unsigned long arg)
{
    switch (request) {
    case FBIOGET_VSCREENINFO: {
        fb_var_screeninfo info{};
        info.xres = info.xres_virtual = (uint32_t)width_;
        info.yres = info.yres_virtual = (uint32_t)height_;
        info.bits_per_pixel = 1;
        memcpy(reinterpret_cast<void *>(arg), &info, sizeof info);
        return 0;
    }
    case FB_IOC_BACKLIGHT:
        // arg is unsigned, so a negative value passed by the caller is refused as well, and the
        // old backlight stays.
        if (arg > 1)
            return EINVAL;
        backlight_ = (int)arg;
        return 0;
    case FB_IOC_GET_CONTRAST:
        *reinterpret_cast<uint8_t *>(arg) = contrast_;
        return 0;
    case FB_IOC_SET_CONTRAST:
        contrast_ = *reinterpret_cast<const uint8_t *>(arg);
        return 0;
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimFramebuffer> sim_framebuffer_install(int width, int height)
{
    return sim_install<SimFramebuffer>(width, height);
}
