/*
 * The simulated root: a fresh folder that stands for the terminal's file system.
 *
 * sim_root_create makes a new folder under $TMPDIR (or /tmp) holding
 *   - the terminal's folder tree (/home/zazu-zavu, /usr/local/zazu-zavu, /mnt/vfat,
 *     /tmp, /dev, /proc, /sys, /bin, /sbin, /usr/bin, ... : see simroot.cpp);
 *   - symbolic links in its /bin and /usr/bin to the machine's own standard tools
 *     (sh, rm, tar, find, ...), for those that exist on this machine;
 *   - symbolic links in its /usr/local/zazu-zavu to the display and printer
 *     fonts the build made from Debian's bitmap fonts (scripts/make-fonts);
 *   - the idle screen's bitmap and status-row icons in /home/zazu-zavu
 *     (sim/sim_icons.h);
 *   - a real FAT volume image at /home/fat32/vfat.img (the mass-storage volume),
 *     made by the machine's mkfs.vfat (dosfstools);
 *   - the simulated maker's certificate chain (sim/sim_certs.h): the maker CA
 *     in /usr/ssl/cert.pem, prod-sign.crt and keysign-zazu-zavu.crt (key-signing
 *     organisation "Tavix Systems Ltd") in /usr/local/share/certs, copied from
 *     the one the build made once (sim_maker_chain_make);
 *   - a copy of the stand-in tree sim/standins/ of the source tree, whose paths
 *     mirror the absolute paths on the terminal (sim/standins/usr/bin/tavix-auth
 *     becomes <root>/usr/bin/tavix-auth), modes kept. A stand-in replaces a link of
 *     the same name;
 *   - symbolic links in its /usr/lib/vqx-sim/ to the simulator's own programs
 *     that the stand-ins run (tavix-auth-keys, built from sim/programs/), and
 *     in its /usr/bin/ to the stand-ins that are programs themselves
 *     (tavix-conf, built from sim/tools/).
 * Programs run through the root (core/tavix-system.h) therefore find the standard
 * tools and the stand-ins, and nothing else of the machine.
 *
 * sim_root_remove deletes such a tree. It never follows a link, so the machine's
 * tools behind the links are safe, and it refuses a folder that sim_root_create
 * did not make (the root carries a marker file).
 *
 * SimRoot is the form for tests: it makes a root, sets VQX_ROOT to it, and on
 * destruction unsets VQX_ROOT and removes the tree. It is not for use while other
 * threads read VQX_ROOT.
 */
#pragma once

#include <string>

/* Makes a new simulated root and stores its path (no trailing '/') in *path.
 * 0 on success; -1 when the root cannot be made (nothing is left behind). */
int sim_root_create(std::string *path);

/* Lays out a simulated root in path, a folder that is missing (it is made) or
 * empty, as sim_root_create does. 0, or -1 (what was laid out stays). */
int sim_root_create_at(const std::string &path);

/* Makes the simulated maker's chain in the folder made (its files at the
 * paths they have in a root) unless a complete one is there: in a folder of
 * its own, renamed into place whole. An incomplete one left there (a file
 * removed by hand, say) is replaced. 0 when a complete chain is there. */
int sim_maker_chain_make(const std::string &made);

/* Removes the whole tree of a root made by sim_root_create. 0 on success; -1 when
 * path is not such a root or something in it cannot be removed. */
int sim_root_remove(const std::string &path);

/* A fresh root for the life of the object, named by VQX_ROOT. When it goes
 * the folder is removed and VQX_ROOT keeps naming it: a thread that outlives
 * it (the application's workers live as long as the process) finds no files
 * and no programs there, never the machine's own. */
class SimRoot {
public:
    SimRoot();
    ~SimRoot();
    SimRoot(const SimRoot &) = delete;
    SimRoot &operator=(const SimRoot &) = delete;

    /* True when the root was made and VQX_ROOT names it. */
    bool ok() const { return !path_.empty(); }
    /* The root's path ("" when it could not be made). */
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
