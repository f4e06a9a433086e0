// Helpers for tests that run the unit's programs as child processes on the
// board and judge them by exit status, output and what the devices and peer
// records hold afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

} // namespace boardrun
