// The server object and its two reporting channels: status messages to the
// client and control frames to the remote core.
#include "UpgradeServer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "RemoteProc.h"
#include "UpgLog.h"

UpgradeServer* UpgradeServer::server = nullptr;

// Made lazily and never freed; the unlocked null check relies on the first call coming before any
// thread exists.
UpgradeServer* UpgradeServer::getInstance()
{
    if (server == nullptr)
        server = new UpgradeServer();
    return server;
}

bool UpgradeServer::init()
{
    netlinkMqId = -1;
    return true;
}

bool UpgradeServer::systemReboot()
{
    // Only RPROC_SENT counts as success; every other status returns false, and any status besides
    // a write failure is logged as the device failing to open.
    switch (rprocSendFrame(RPROC_CMD_REBOOT, nullptr, 0)) {
    case RPROC_SENT:
        return true;
    case RPROC_WRITE_FAILED:
        LOGE("write fail!\n");
        return false;
    default:
        LOGE("open %s fail!\n", RPROC_CTRL_DEV);
        return false;
    }
}

// The status and result frames share their failure lines.
static void sendOneByteFrame(uint8_t cmd, uint8_t value, const char* func, int line)
{
    // func and line are the caller's, so the log names rpmsgSndUpdStat or rpmsgSndUpdResult rather
    // than this helper.
    RprocSendStatus st = rprocSendFrame(cmd, &value, 1);
    if (st == RPROC_OPEN_FAILED)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "open %s fail(%s)!\n", RPROC_CTRL_DEV, strerror(errno));
    else if (st != RPROC_SENT)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "write error(%s)!\n", strerror(errno));
}

void UpgradeServer::rpmsgSndUpdStat(unsigned char s)
{
    sendOneByteFrame(RPROC_CMD_UPD_STAT, s, __func__, __LINE__);
}

void UpgradeServer::rpmsgSndUpdResult(unsigned char r)
{
    sendOneByteFrame(RPROC_CMD_UPD_RESULT, r, __func__, __LINE__);
}

bool UpgradeServer::sndUpgMsgToClient(long code, long value)
{
    return upgSndStat(code, value);
}

void UpgradeServer::loopWaitingUpgRequest()
{
    MSG_t msg;
    // Any other command is logged and skipped; only a receive failure or CMD_UPG_REQUEST ends the
    // wait, and both just return.
    for (;;) {
        memset(&msg, 0, sizeof(msg));
        if (!serverReceiveMsg(&msg, 0)) {
            LOGE("svrRcvMsg fail!\n");
            return;
        }
        if (msg.cmd == CMD_UPG_REQUEST)
            return;
        LOGE("svrRcvMsg cmd(%d) is not expect!\n", msg.cmd);
    }
}

void upgWaitForever()
{
    // pause returns after each handled signal, so the loop keeps waiting.
    for (;;)
        pause();
}
