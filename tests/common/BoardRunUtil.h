// Helpers for tests that run the unit's programs as child processes on the
// board and judge them by exit status, output and what the devices and peer
// records hold afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

// Cross builds run the unit's programs under user-mode emulation: the test
// target defines UPG_RUN_PREFIX as the emulator command ("qemu-arm -L / ").
#ifndef UPG_RUN_PREFIX
#define UPG_RUN_PREFIX ""
#endif

namespace boardrun {

// The general helpers come along: board tests use both under one name.
using namespace testutil;

// Command that starts one of the unit's programs from the build, with argv[0]
// as a shell would give it from PATH.
inline std::string tool(const std::string& name)
{
    const std::string prefix = UPG_RUN_PREFIX;
    if (prefix.empty())
        return name;
    return prefix + "-0 " + name + " " + UPG_BIN_DIR + "/" + name;
}

// Seconds within which a program refuses its input, its start included: one
// natively, more where the emulator of a cross build starts it.  A program
// that waits instead is ended by `timeout` and shows by its status.
inline double refusalSeconds() { return std::string(UPG_RUN_PREFIX).empty() ? 1.0 : 5.0; }

inline bool allOf(const std::vector<uint8_t>& v, uint8_t b)
{
    for (uint8_t x : v) {
        if (x != b)
            return false;
    }
    return true;
}

// Path of a peer's record on this board.
inline std::string peerLog(const std::string& peer)
{
    const char* s = getenv("BOARDSIM_STATE");
    return std::string(s ? s : "/tmp") + "/" + peer + ".log";
}

// Waits (at most timeoutMs) until the file holds needle; returns its text.
inline std::string waitFor(const std::string& path, const std::string& needle, int timeoutMs = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text = readText(path);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readText(path);
    }
    return text;
}

// Frames the remote-processor peer recorded (lines of hex bytes; remark
// lines start with a letter).
inline std::vector<std::string> rprocFrames()
{
    std::vector<std::string> frames;
    std::string text = readText(peerLog("rproc_css0"));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, 3, "54 ") == 0)  // every frame starts with 0x54
            frames.push_back(line);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return frames;
}

// What the board's flash and eMMC hold, one digest per device: two equal maps
// mean not a byte was written.  Read from the backing images (the eMMC's
// data extents only, it is sparse) after flushing the block devices, whose
// caches would otherwise hide a write from another node of the same image.
inline std::map<std::string, std::string> deviceDigests()
{
    for (const char* dev : {"/dev/mmcblk0", "/dev/mmcblk0p5", "/dev/mmcblk0p6", "/dev/mmcblk0p9",
                            "/dev/mmcblk0boot0", "/dev/mmcblk0boot1"}) {
        int fd = open(dev, O_RDONLY);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    const char* s = getenv("BOARDSIM_STATE");
    const std::string state = s ? s : "/tmp";
    std::map<std::string, std::string> out;
    for (const char* image : {"mtd0", "mmcblk0", "mmcblk0boot0", "mmcblk0boot1"}) {
        const std::string path = state + "/" + image + ".img";
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            out[image] = std::string("cannot open ") + path;
            continue;
        }
        // Blocks of zeros read the same from a hole: only the other blocks
        // count, each with its number.
        const size_t blk = 4096;
        std::vector<uint8_t> buf(blk);
        const std::vector<uint8_t> zero(blk, 0);
        MD5_CTX c;
        MD5Init(&c);
        const off_t end = lseek(fd, 0, SEEK_END);
        off_t pos = 0;
        while (pos < end) {
            off_t data = lseek(fd, pos, SEEK_DATA);
            if (data < 0)
                break;
            off_t hole = lseek(fd, data, SEEK_HOLE);
            if (hole < 0)
                hole = end;
            off_t b = data / static_cast<off_t>(blk) * static_cast<off_t>(blk);
            for (b = b < pos ? pos : b; b < hole; b += static_cast<off_t>(blk)) {
                ssize_t n = pread(fd, buf.data(), blk, b);
                if (n <= 0) {
                    out[std::string(image) + " read error at "] = std::to_string(b);
                    b = end;
                    break;
                }
                if (memcmp(buf.data(), zero.data(), static_cast<size_t>(n)) != 0) {
                    uint64_t at = static_cast<uint64_t>(b);
                    MD5Update(&c, reinterpret_cast<const uint8_t*>(&at), sizeof(at));
                    MD5Update(&c, buf.data(), static_cast<size_t>(n));
                }
            }
            pos = b;  // a whole block past the extent
        }
        close(fd);
        std::vector<uint8_t> d(16);
        MD5Final(d.data(), &c);
        out[image] = hex(d);
    }
    return out;
}

// The text split into lines.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Single-quoted for sh.
inline std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One boot of a sequence run by runBoots().
struct Boot {
    int number = 0;
    std::string end;                  // "reset", "end" (programs ended) or "timeout"
    std::vector<std::string> exits;   // "STATUS PROGRAM" of each program that ended
    std::string out;                  // what the boot's programs printed
    std::vector<std::string> frames;  // frames the remote processor got in this boot
};

struct BootRun {
    int status = -1;  // boardsim's exit status
    std::vector<Boot> boots;
};

// Runs up to n boots of the board on the state dir from the host (for tests
// that are not on a board themselves): every boot starts the programs in
// `starts` (command lines, see tool()) as the platform would; a reset request
// to the remote processor ends the boot and starts the next one.  `options`
// are more board options (e.g. "--no-emmc --boot-timeout 20"); `cmd`, when
// given, is the board's CMD in every boot (a shell command line).  The state
// dir may hold earlier boots: only this run's are returned.
inline BootRun runBoots(const std::string& state, int n, const std::vector<std::string>& starts,
                        const std::string& options = "", const std::string& cmd = "")
{
    auto bootNumber = [](const std::string& line) {
        return line.compare(0, 5, "boot ") == 0 ? std::atoi(line.c_str() + 5) : 0;
    };
    int before = 0;
    for (const auto& l : lines(readText(state + "/boots.log")))
        before = std::max(before, bootNumber(l));

    std::string line = std::string(UPG_SOURCE_DIR) + "/sim/boardsim run --bin " + UPG_BIN_DIR +
                      " --state " + shellQuote(state) + " --boots " + std::to_string(n) + " " + options;
    for (const auto& s : starts)
        line += " --start " + shellQuote(s);
    if (!cmd.empty())
        line += " -- " + cmd;
    BootRun r;
    r.status = run(line).status;

    for (const auto& l : lines(readText(state + "/boots.log"))) {
        int num = bootNumber(l);
        if (num <= before)
            continue;
        if (r.boots.empty() || r.boots.back().number != num) {
            r.boots.emplace_back();
            r.boots.back().number = num;
            r.boots.back().out = readText(state + "/boot-" + std::to_string(num) + ".out");
        }
        std::string what = l.substr(l.find(' ', 5) + 1);
        if (what.compare(0, 5, "exit ") == 0)
            r.boots.back().exits.push_back(what.substr(5));
        else if (what != "start")
            r.boots.back().end = what;
    }
    // The peer's record: "boot N" opens the frames of boot N.
    Boot* cur = nullptr;
    for (const auto& l : lines(readText(state + "/rproc_css0.log"))) {
        if (int num = bootNumber(l)) {
            cur = nullptr;
            for (auto& b : r.boots)
                cur = b.number == num ? &b : cur;
        } else if (cur != nullptr && l.compare(0, 3, "54 ") == 0) {
            cur->frames.push_back(l);
        }
    }
    return r;
}

} // namespace boardrun
