// Helpers for tests that run the unit's programs as child processes on the
// board and judge them by exit status, output and what the devices and peer
// records hold afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Cross builds run the unit's programs under user-mode emulation: the test
// target defines UPG_RUN_PREFIX as the emulator command ("qemu-arm -L / ").
#ifndef UPG_RUN_PREFIX
#define UPG_RUN_PREFIX ""
#endif

namespace boardrun {

// Command that starts one of the unit's programs from the build, with argv[0]
// as a shell would give it from PATH.
inline std::string tool(const std::string& name)
{
    const std::string prefix = UPG_RUN_PREFIX;
    if (prefix.empty())
        return name;
    return prefix + "-0 " + name + " " + UPG_BIN_DIR + "/" + name;
}

struct Result {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out;  // stdout and stderr
};

// Runs a shell command line; the output is echoed so a failing test shows it.
inline Result run(const std::string& cmd)
{
    Result r;
    fflush(stdout);
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    fputs(r.out.c_str(), stdout);
    return r;
}

// A new empty file under /var/tmp, seen by the host and by every board.
// Names must not come from getpid(): every board numbers its processes anew,
// so parallel boards would collide.
inline std::string hostTempFile(const std::string& prefix)
{
    std::string tmpl = "/var/tmp/" + prefix + ".XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0)
        return "";
    close(fd);
    return tmpl;
}

inline std::string hostTempDir(const std::string& prefix)
{
    std::string tmpl = "/var/tmp/" + prefix + ".XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : "";
}

// Bytes [off, off + n) of a file or device; shorter when it ends first.
inline std::vector<uint8_t> readAt(const std::string& path, uint64_t off, size_t n)
{
    std::vector<uint8_t> v(n);
    int fd = open(path.c_str(), O_RDONLY);
    size_t got = 0;
    while (fd >= 0 && got < n) {
        ssize_t r = pread(fd, v.data() + got, n - got, static_cast<off_t>(off + got));
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (fd >= 0)
        close(fd);
    v.resize(got);
    return v;
}

inline bool writeAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& d, bool create = false)
{
    int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
    bool ok = fd >= 0 && pwrite(fd, d.data(), d.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(d.size());
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return ok;
}

inline std::string readText(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

inline bool allOf(const std::vector<uint8_t>& v, uint8_t b)
{
    for (uint8_t x : v) {
        if (x != b)
            return false;
    }
    return true;
}

inline size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
        n++;
    return n;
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
