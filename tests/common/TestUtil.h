// What every test area needs around the code under test: running a command
// and keeping its output and status, a scratch directory, whole files and
// byte ranges, test data and digests.  Free of GoogleTest, so small helper
// programs of the tests can use it too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <md5.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace testutil {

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

// Scratch names live under /var/tmp, which the host and every board see.
// They must not come from getpid(): every board numbers its processes anew,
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

// A scratch directory removed with everything in it when the test ends.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "upgtest") : m_path(hostTempDir(prefix)) {}
    ~TempDir()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string readText(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::string s = readText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Creates or replaces the file.
inline bool writeFile(const std::string& path, const std::vector<uint8_t>& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

inline bool writeText(const std::string& path, const std::string& s)
{
    return writeFile(path, std::vector<uint8_t>(s.begin(), s.end()));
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

// Writes d at off of a file or device and flushes it; says why on failure.
inline bool writeAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& d, bool create = false)
{
    int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
    bool ok = fd >= 0 && pwrite(fd, d.data(), d.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(d.size());
    if (!ok)
        printf("writing %zu bytes at %llu of %s: %s\n", d.size(), static_cast<unsigned long long>(off), path.c_str(),
               strerror(errno));
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return ok;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// n bytes of a repeatable pseudo-random pattern.
inline std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

inline std::vector<uint8_t> md5(const uint8_t* p, size_t n)
{
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, p, n);
    std::vector<uint8_t> d(16);
    MD5Final(d.data(), &c);
    return d;
}

inline std::vector<uint8_t> md5(const std::vector<uint8_t>& d) { return md5(d.data(), d.size()); }

inline std::string hex(const std::vector<uint8_t>& d)
{
    std::string s;
    char h[3];
    for (uint8_t x : d) {
        snprintf(h, sizeof(h), "%02x", x);
        s += h;
    }
    return s;
}

// Occurrences of needle in hay, not overlapping.
inline size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
        n++;
    return n;
}

// Writes an "umount" into dir that unmounts busyDev from inside its own mount
// point, so the kernel refuses it as busy (as it would with a shell left
// there); other devices go to the real umount.  Put dir first on PATH.
inline bool writeBusyUmount(const std::string& dir, const std::string& busyDev)
{
    const char* real = exists("/usr/bin/umount") ? "/usr/bin/umount" : "/bin/umount";
    const std::string path = dir + "/umount";
    const std::string script = "#!/bin/sh\n"
                               "if [ \"$1\" = '" + busyDev + "' ]; then\n"
                               "    cd \"$(awk -v d=\"$1\" '$1 == d { m = $2 } END { print m }' /proc/mounts)\" || exit 99\n"
                               "fi\n"
                               "exec " + real + " \"$@\"\n";
    return writeText(path, script) && chmod(path.c_str(), 0755) == 0;
}

// Descriptors this process has open (with the one that lists them).
inline int openFdCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

} // namespace testutil
