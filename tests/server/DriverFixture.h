// The server's package driver run in-process on the board, on a package
// file: the log it printed and the status codes the client got.
#pragma once

#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "ServerTestUtil.h"
#include "UpgradeServer.h"

namespace srvtest {

class DriverFixture : public testing::Test {
protected:
    UpgradeServer* srv = UpgradeServer::getInstance();
    ShmDataCtx* ctx = nullptr;
    std::string log;
    std::vector<int> msgs;

    // An OTA request from slot 'a', and an empty status queue.
    void SetUp() override
    {
        ctx = srv->getShmDataCtx();
        ASSERT_NE(ctx, nullptr);
        ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
        clientMessages();
    }

    // Runs the driver on the package file; keeps the log and the messages,
    // and checks that it leaves no descriptor open.
    bool runDriver(const std::string& path)
    {
        int fds = openFdCount();
        bool ok = false;
        log = captureStdout([&] { ok = srv->startUpdPkg(path.c_str()); });
        fputs(log.c_str(), stdout);
        msgs = clientMessages();
        EXPECT_EQ(openFdCount(), fds);
        return ok;
    }

    // The flag copy of a run interrupted by a module's reboot request.
    void continuing(const std::vector<uint8_t>& b, uint64_t updBit, uint64_t resBit = 0)
    {
        std::vector<uint8_t> d = pkgMd5(b);
        memcpy(ctx->upgFlag.pkgMd5, d.data(), 16);
        ctx->upgFlag.state = UPG_STATE_CONTINUE;
        ctx->upgFlag.updBit = updBit;
        ctx->upgFlag.resBit = resBit;
    }
};

}  // namespace srvtest
