// Helpers for the virtual-board tests: the flash device, the trace file.
#pragma once

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace board {

// The emulated NOR flash device every board test opens.
constexpr const char* kMtd = "/dev/mtd0";
// 4 MiB, i.e. 0x400000, the end offset used by the seek and erase limits.
constexpr uint32_t kFlashSize = 4u << 20;

// BOARDSIM_TRACE overrides the board's default trace file.
inline std::string tracePath()
{
    const char* p = std::getenv("BOARDSIM_TRACE");
    return p ? p : "/run/boardsim/state/mtd0.trace";
}

// Rereads the whole trace on each call; tests take its size first and look only at lines added
// after it.
inline std::vector<std::string> traceLines()
{
    std::vector<std::string> lines;
    std::ifstream in(tracePath());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Counts lines beginning with prefix; a line shorter than prefix compares as unequal.
inline int countLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const auto& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// 0 on success, else the errno of the failed MEMERASE.
inline int erase(int fd, uint32_t start, uint32_t len)
{
    // erase_info_user holds {start, length} in bytes.
    erase_info_user e{start, len};
    return ioctl(fd, MEMERASE, &e) == 0 ? 0 : errno;
}

// A short read shrinks the buffer to what arrived; an error returns an empty vector.
inline std::vector<uint8_t> readAt(int fd, off_t off, size_t n)
{
    std::vector<uint8_t> buf(n);
    ssize_t r = pread(fd, buf.data(), n, off);
    buf.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return buf;
}

// True only when a single pwrite stored the whole buffer.
inline bool writeAt(int fd, off_t off, const std::vector<uint8_t>& data)
{
    return pwrite(fd, data.data(), data.size(), off) == static_cast<ssize_t>(data.size());
}

}  // namespace board
