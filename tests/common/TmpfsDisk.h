// A stand-in USB disk inside a board for in-process tests: a /dev/sd* node
// plus a tmpfs mounted with that node as its source, so "/proc/mounts"
// lists it as the platform's automounter would.  (Tests that need the
// kernel's uevents plug real disk images with `boardsim ctl` instead.)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace tmpfsdisk {

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

inline void node(const std::string& dev)
{
    if (!std::filesystem::exists(dev)) {
        ASSERT_EQ(testutil::run("mknod " + dev + " b 8 " + std::to_string(dev.size()) + " || touch " + dev).status,
                  0);
    }
}

// Mounts a disk for dev at mnt holding files ("name/" is a directory; a
// file holds its own name).
inline void plug(const std::string& dev, const std::string& mnt, const std::vector<std::string>& files)
{
    node(dev);
    ASSERT_EQ(testutil::run("mkdir -p " + quoted(mnt) + " && mount -t tmpfs " + dev + " " + quoted(mnt)).status, 0);
    for (const std::string& f : files) {
        if (f.back() == '/') {
            std::filesystem::create_directory(mnt + "/" + f);
        } else {
            ASSERT_TRUE(testutil::writeText(mnt + "/" + f, f));
        }
    }
}

inline void unplug(const std::string& mnt) { ASSERT_EQ(testutil::run("umount " + quoted(mnt)).status, 0); }

}  // namespace tmpfsdisk
