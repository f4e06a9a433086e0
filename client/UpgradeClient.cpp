#include "UpgradeClient.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "UpgLog.h"
#include "UpgradeUI.h"

UpgradeClient* UpgradeClient::client = nullptr;

UpgradeClient* UpgradeClient::getInstance()
{
    if (!client)
        client = new UpgradeClient();
    return client;
}

time_t UpgradeClient::wallClock()
{
    return time(nullptr);
}

// Passes start on a periodic timerfd: a slow pass (a picture, a busy
// system) does not push every later pass back, and a wall clock set back
// or forward does not move them.  A period change re-arms the timer.
void UpgradeClient::sleepSeconds(unsigned seconds)
{
    static int fd = -1;
    static bool noTimer = false;
    static unsigned period = 0;
    if (fd < 0 && !noTimer) {
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (fd < 0) {
            LOGE("timerfd_create failed(%s): passes paced by sleep\n", strerror(errno));
            noTimer = true;
        }
    }
    if (noTimer) {
        sleep(seconds);
        return;
    }
    if (period != seconds) {
        itimerspec tick{};
        tick.it_value.tv_sec = seconds;
        tick.it_interval.tv_sec = seconds;
        if (seconds == 0 || timerfd_settime(fd, 0, &tick, nullptr) != 0) {
            sleep(seconds);
            return;
        }
        period = seconds;
    }
    // Expirations missed while a pass ran late are not made up: one wait,
    // one pass.
    uint64_t expirations;
    while (read(fd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
    }
}

void UpgradeClient::drawOnScreen(const char* warning_str, const char* soft_version, unsigned percent)
{
    show_ui(warning_str, soft_version, percent);
}

bool UpgradeClient::init()
{
    ShmDataCtx* ctx = getShmDataCtx();
    if (!ctx) {
        // Without the context there is no package header to follow: nothing
        // this client could show would be true.
        LOGE("Client cannot attach the shared upgrade context, exiting!\n");
        exit(1);
    }
    // The context's flag is the server's working copy (progress bits of a
    // running update): the client only reads its own.
    UpgradeFlag flag;
    if (!getUpgFlag(&flag)) {
        LOGE("Client getUpgFlag error!\n");
        exit(1);
    }
    create_ui();
    if (flag.flag == UPG_FLAG_ROOTFS_SYNC) {
        showUI(CLIENT_SYNC_TEXT, "     ", 0);
        LOGI(" #### start client init module !\n");
    } else {
        showUI(CLIENT_NOTE_TEXT, "     ", 0);
    }
    // splashctl is someone else's program; its result is none of our business.
    int rc = system("splashctl -s");
    (void)rc;
    return true;
}

bool UpgradeClient::sndReqCmd(UpgradeCommand cmd, const char* text)
{
    MSG_t msg{};
    msg.cmd = cmd;
    msg.value = 0;
    if (text) {
        size_t n = strnlen(text, sizeof(msg.text) - 1);
        memcpy(msg.text, text, n);
        msg.text[n] = '\0';
    }
    // The server never reads the request: a queue left full by earlier
    // starts must not hold this one before its loop.
    if (!clientSendMsg(msg, IPC_NOWAIT)) {
        LOGE("%s: module-%s cliSndMsg fail!\n", __func__, text ? text : "");
        return false;
    }
    return true;
}

bool UpgradeClient::sndReqCmd(MSG_t& msg)
{
    if (!clientSendMsg(msg, IPC_NOWAIT)) {
        LOGE(" sndReqCmd fail!\n");
        return false;
    }
    return true;
}

void UpgradeClient::showUI(const char* warning_str, const char* soft_version, unsigned percent)
{
    m_draw(warning_str, soft_version, percent);
}

void UpgradeClient::loopMsgHandler()
{
    LoopState st;
    for (;;) {
        loopPass(st);
        m_sleep(1);
    }
}

bool UpgradeClient::loopPass(LoopState& st)
{
    MSG_t msg{};
    const bool got = clientReceiveMsg(&msg, IPC_NOWAIT);
    if (got) {
        UPG_LOG_SITE("loopMsgHandler", __LINE__, UPG_LOG_DEBUG, "DEBUG", "client: recv cmd(%ld) value(%d)\n",
                     static_cast<long>(msg.cmd), msg.value);
        handleMsg(st, msg);
    }
    drawState(st);
    return got;
}

// A new phase, or none, shows its bar from nothing; a timed one counts its
// estimate from now.
void UpgradeClient::restartBar(LoopState& st, int state, bool timed)
{
    st.state = state;
    if (timed)
        st.startTime = m_now();
    st.shown = 0;
    st.percent = 0;
}

void UpgradeClient::handleMsg(LoopState& st, const MSG_t& msg)
{
    switch (msg.cmd) {
    case STAT_PKG_INFO: {
        ShmDataCtx* ctx = getShmDataCtx();
        if (!ctx)
            break;
        const PkgHeader& hdr = ctx->pkgHeader;
        size_t n = strnlen(hdr.app_ver, sizeof(st.version) - 1);
        memcpy(st.version, hdr.app_ver, n);
        st.version[n] = '\0';
        // Whole MiB at 5 MiB per second; a header from the package is not
        // trusted to keep the figure inside an int.
        const uint64_t seconds = (hdr.pkgSize >> 20) / 5u;
        st.estimate = seconds > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
        break;
    }
    case STAT_UPD_START:
        restartBar(st, STAT_UPD_START, true);
        break;
    case STAT_UPD_ABORT:
        restartBar(st, STAT_UPD_ABORT, false);
        break;
    case STAT_UPD_FAIL:
        restartBar(st, 0, false);
        break;
    case STAT_UPD_SUCCESS:
        st.state = STAT_UPD_SUCCESS;
        st.percent = 100;
        break;
    case STAT_SYNC_INFO:
        st.estimate = 240;
        break;
    case STAT_SYNC_START:
        restartBar(st, STAT_SYNC_START, true);
        break;
    case STAT_SYNC_DONE:
        st.state = STAT_SYNC_DONE;
        st.percent = 100;
        break;
    default:
        break;
    }
}

void UpgradeClient::drawState(LoopState& st)
{
    switch (st.state) {
    case STAT_UPD_START:
    case STAT_SYNC_START: {
        // A clock stepped back counts as no time gone, not as a huge number.
        int64_t elapsed = static_cast<int64_t>(m_now()) - static_cast<int64_t>(st.startTime);
        if (elapsed < 0)
            elapsed = 0;
        if (elapsed > INT_MAX)
            elapsed = INT_MAX;
        const int64_t quotient = st.estimate > 0 ? 80 * elapsed / st.estimate : 0;
        const int64_t value = quotient + 10;
        st.percent = value > 1000 ? 1000u : static_cast<unsigned>(value);
        if (st.percent > st.shown) {
            if (st.percent > 99)
                st.percent = 99;
            st.shown = st.percent;
            showUI(st.state == STAT_UPD_START ? CLIENT_NOTE_TEXT : CLIENT_SYNC_TEXT, st.version, st.percent);
        }
        break;
    }
    case STAT_UPD_SUCCESS:
        showUI(CLIENT_NOTE_TEXT, st.version, 100);
        break;
    case STAT_SYNC_DONE:
        showUI(CLIENT_SYNC_TEXT, st.version, 100);
        break;
    default:
        break;
    }
}
