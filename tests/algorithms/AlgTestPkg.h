// A one-module package built in a file, its algorithm run on the plan step
// of its record for the shared context's slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "PkgWriter.h"
#include "PlanStepUtil.h"
#include "RecoveryUpgrade.h"
#include "TestUtil.h"
#include "UpdateAlgorithms.h"
#include "UpgradeIpc.h"

using namespace testutil;

struct AlgModule {
    std::string name = "module";
    std::vector<uint8_t> data;
    int32_t alg = MMCBLK;
    std::string toPath;
    uint64_t toOffset = 0;
    uint32_t srFlag = 0;
};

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
        PkgMemorySource data(m.data);
        std::vector<PkgWriterModule> mods(1);
        ModuleInfo& mi = mods[0].info;
        memset(&mi, 0, sizeof(mi));
        snprintf(mi.name, sizeof(mi.name), "%s", m.name.c_str());
        mi.alg_a = static_cast<UpdAlg>(m.alg);
        mi.alg_b = static_cast<UpdAlg>(m.alg);
        // A path of 128 characters fills the field without a terminator.
        memcpy(mi.toPath_a, m.toPath.data(), std::min(m.toPath.size(), sizeof(mi.toPath_a)));
        memcpy(mi.toPath_b, m.toPath.data(), std::min(m.toPath.size(), sizeof(mi.toPath_b)));
        mi.toOffset_a = mi.toOffset_b = m.toOffset;
        mi.sr_flag = m.srFlag;
        mods[0].data = &data;

        std::string path = hostTempFile("upg_algtest");
        ASSERT_FALSE(path.empty());
        pkgFd = open(path.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(pkgFd, 0);
        unlink(path.c_str());
        std::string err;
        ASSERT_TRUE(pkgWrite(pkgFd, &h, mods, &err)) << err;
        ASSERT_EQ(mi.offset, 1024u);
        if (badMd5) {
            mi.md5[0] ^= 0xFF;
            ASSERT_EQ(pwrite(pkgFd, &mi, 512, 512), 512);
        }
        ctx->moduleInfo = mi;
    }

    // Runs the module's algorithm the way the package drivers do, on the
    // step the plan resolves (without the plan's checks: the algorithms'
    // own refusals are tested here).
    bool run(int fd)
    {
        RecoveryUpgrade* s = newUpdateAlgorithm(fd, stepFor(ctx->moduleInfo, ctx->upgFlag.slot));
        if (s == nullptr)
            return false;
        UpdateContext c(s);
        return c.update();
    }
    bool run() { return run(pkgFd); }

    // run() with its standard output captured into log.
    bool runLogged(std::string& log, int fd)
    {
        bool ok = false;
        log = captureStdout([&] { ok = run(fd); });
        fputs(log.c_str(), stdout);
        return ok;
    }
    bool runLogged(std::string& log) { return runLogged(log, pkgFd); }
};
