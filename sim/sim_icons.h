/*
 * The pictures a terminal keeps beside the application: the idle screen's
 * status-row icons (Bluetooth, USB, battery, charger) and the idle-screen
 * bitmap, drawn here as ASCII art and written as monochrome BMP files into a
 * simulated root's /home/zazu-zavu/.
 *
 * Any thread; no state.
 */
#pragma once

#include <string>
#include <vector>

/* One picture: its file path on the terminal and its rows, '#' ink and '.'
 * background, all rows of one width. */
struct SimPicture {
    const char *path;
    std::vector<const char *> rows;
};

/* The pictures, in a fixed order. */
const std::vector<SimPicture> &sim_pictures(void);

/* A monochrome BMP file of rows ('#' ink): the 62-byte header with a palette
 * of black (index 0, the ink) and white, rows stored bottom-up and padded to
 * 4 bytes. */
std::string sim_bmp_file(const std::vector<const char *> &rows);

/* Writes every picture under the root folder: 0, or -1 when one cannot be
 * written. */
int sim_pictures_write(const std::string &root);
