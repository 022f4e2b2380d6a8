/*
 * The simulated framebuffer "/dev/fb0" of a 1-bit display.
 *
 * It answers the geometry request with the chosen screen size (132 x 64 by
 * default; xres_virtual equals xres), keeps the backlight and the contrast the
 * driver's own requests set, and takes each write as one frame: the bytes go
 * to the descriptor's position (0 after open) of the frame memory, or to the
 * offset of a positioned write, and the frame count rises. After every frame the screen is written as a picture at
 * <root>/sim/screen.png, scaled up for people to read. The picture is written
 * by a thread of the device's own ("sim-screen"), as display hardware does its
 * work beside the processor: the application's threads are charged only for
 * what the application does; the write returns once the picture is there.
 *
 * Switches make writes fail with a chosen errno or come up short; open and
 * each request fail through SimDevice's switches.
 */
#pragma once

#include "sim/sim_device.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct raster_t;

class SimFramebuffer : public SimDevice {
public:
    SimFramebuffer(int width, int height);
    ~SimFramebuffer() override;

    /* The screen size answered from now on; the frame memory starts blank. */
    void set_geometry(int width, int height);

    /* Makes every write fail with err (0 clears the switch). */
    void fail_write(int err);
    /* Lets each write take at most bytes (0: whole writes again). */
    void short_write(size_t bytes);

    /* Whether each frame is written as a picture (on by default); a bench
     * that measures the application alone switches it off. */
    void set_pictures(bool on);
    /* Runs hook on the writing thread at every write, before the frame is
     * taken (the device's lock is not held). */
    void on_write(std::function<void()> hook);

    /* Frames written since the start. */
    int frames() const;
    /* The frame memory as written. */
    std::vector<uint8_t> frame() const;
    /* The frame memory as an ASCII picture ('#' ink, '.' blank). */
    std::string ascii() const;
    /* The picture file (written after every frame). */
    std::string picture_path() const;

    /* Last backlight value switched (-1 before any). */
    int backlight() const;
    /* The contrast byte the driver holds. */
    int contrast() const;
    void set_contrast(int value);

    /* One line for the control socket: the picture's path and the frame
     * count. */
    std::string report() const;

    int open(const char *path, int flags) override;
    int close(int fd) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    /* A frame written at an offset; the descriptor's position stays. */
    ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    /* Takes one frame write at *pos (moved past what was taken). */
    ssize_t take(int fd, const void *buf, size_t count, size_t *pos);
    /* Has the painter write the picture of the frames taken so far and waits
     * for it (lock_ held through g). */
    void paint(std::unique_lock<std::mutex> &g);
    void painter();
    int width_ = 0;
    int height_ = 0;
    raster_t *frame_ = nullptr; /* the frame memory, in the raster layout */
    std::map<int, size_t> position_;
    int frames_ = 0;
    std::function<void()> on_write_;
    int fail_write_ = 0;
    size_t short_write_ = 0;
    bool pictures_ = true;
    std::thread painter_;
    pid_t painter_pid_ = 0;
    std::condition_variable painted_; /* wanted_ or painted_frames_ moved */
    int wanted_ = 0;                  /* the frame count a picture is asked for */
    int painted_frames_ = 0;          /* the frame count of the last picture */
    bool stopping_ = false;
    int backlight_ = -1;
    uint8_t contrast_ = 36;
};

/* Screen sizes a simulated display can have, as "WIDTHxHEIGHT" names: the
 * four sizes of the terminals and one that none of them has. */
struct SimScreenSize {
    const char *name;
    int width;
    int height;
};
extern const SimScreenSize SIM_SCREEN_SIZES[5];

/* Registers a fresh simulated framebuffer of the given size and returns it. */
std::shared_ptr<SimFramebuffer> sim_framebuffer_install(int width = 132, int height = 64);
