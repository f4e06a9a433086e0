// A one-module package built in a file, with the module record placed in the
// shared context the way a package walker does before running its algorithm.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <md5.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"
#include "UpgradeIpc.h"

struct AlgModule {
    std::string name = "module";
    std::vector<uint8_t> data;
    int32_t alg = MMCBLK;
    std::string toPath;
    uint64_t toOffset = 0;
    uint32_t srFlag = 0;
};

inline std::vector<uint8_t> algPattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

inline std::vector<uint8_t> algMd5(const std::vector<uint8_t>& d)
{
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, d.data(), d.size());
    std::vector<uint8_t> out(16);
    MD5Final(out.data(), &c);
    return out;
}

// Bytes [off, off + n) of a file or device.
inline std::vector<uint8_t> algReadAt(const std::string& path, uint64_t off, size_t n)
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

inline bool algWriteAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& d)
{
    int fd = open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, d.data(), d.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(d.size());
    if (!ok)
        ADD_FAILURE() << "writing " << d.size() << " bytes at " << off << " of " << path << ": " << strerror(errno);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return ok;
}

inline bool algExists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

inline std::string algSh(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class AlgTest : public testing::Test {
protected:
    RecoveryUpgrade upg;
    ShmDataCtx* ctx = nullptr;
    int pkgFd = -1;

    void SetUp() override
    {
        ctx = upg.getShmDataCtx();
        ASSERT_NE(ctx, nullptr);
        memset(&ctx->upgFlag, 0, sizeof(ctx->upgFlag));
        ctx->upgFlag.magic = UPG_FLAG_MAGIC;
        ctx->upgFlag.slot = 'a';
    }
    void TearDown() override
    {
        if (pkgFd >= 0)
            close(pkgFd);
    }

    // Writes the package (header, record at 512, data at 1024) to an
    // unlinked file and fills the shared context's moduleInfo.  badMd5
    // stores a digest that does not match the data.
    void load(const AlgModule& m, bool badMd5 = false)
    {
        if (pkgFd >= 0)
            close(pkgFd);
        PkgHeader h;
        memset(&h, 0, sizeof(h));
        strcpy(h.project, "LumenoD3");
        h.pkgNum = 1;
        h.pkgSize = 512 + m.data.size();
        ModuleInfo mi;
        memset(&mi, 0, sizeof(mi));
        snprintf(mi.name, sizeof(mi.name), "%s", m.name.c_str());
        mi.offset = 1024;
        mi.size = m.data.size();
        mi.alg_a = static_cast<UpdAlg>(m.alg);
        mi.alg_b = static_cast<UpdAlg>(m.alg);
        // A path of 128 characters fills the field without a terminator.
        memcpy(mi.toPath_a, m.toPath.data(), std::min(m.toPath.size(), sizeof(mi.toPath_a)));
        memcpy(mi.toPath_b, m.toPath.data(), std::min(m.toPath.size(), sizeof(mi.toPath_b)));
        mi.toOffset_a = mi.toOffset_b = m.toOffset;
        auto d = algMd5(m.data);
        if (badMd5)
            d[0] ^= 0xFF;
        memcpy(mi.md5, d.data(), 16);
        mi.sr_flag = m.srFlag;

        std::string path = "/var/tmp/upg_algtest_" + std::to_string(getpid()) + ".pkg";
        pkgFd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(pkgFd, 0);
        unlink(path.c_str());
        ASSERT_EQ(pwrite(pkgFd, &h, 512, 0), 512);
        ASSERT_EQ(pwrite(pkgFd, &mi, 512, 512), 512);
        if (!m.data.empty()) {
            ASSERT_EQ(pwrite(pkgFd, m.data.data(), m.data.size(), 1024), static_cast<ssize_t>(m.data.size()));
        }
        ctx->moduleInfo = mi;
    }

    // Runs the module's algorithm the way the package walkers do.
    bool run(int fd)
    {
        RecoveryUpgrade* s = newUpdateAlgorithm(ctx->moduleInfo.alg_a, fd, 512, ctx->moduleInfo);
        if (s == nullptr)
            return false;
        UpdateContext c(s);
        return c.update();
    }
    bool run() { return run(pkgFd); }

    // run() with its standard output captured into log.
    bool runLogged(std::string& log, int fd)
    {
        testing::internal::CaptureStdout();
        bool ok = run(fd);
        log = testing::internal::GetCapturedStdout();
        fputs(log.c_str(), stdout);
        return ok;
    }
    bool runLogged(std::string& log) { return runLogged(log, pkgFd); }
};

inline size_t algCount(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}
