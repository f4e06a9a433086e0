// Server/client queues and the shared context between two processes.  Runs
// on the board: the queues and the segment use fixed keys, and every case
// needs a fresh IPC namespace.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RecoveryUpgrade.h"

namespace {

// A received record between two guard areas: a receive that writes more
// than the record shows in the guards.
struct Guarded {
    unsigned char before[256];
    MSG_t msg;
    unsigned char after[256];

    Guarded()
    {
        memset(before, 0xA5, sizeof(before));
        memset(&msg, 0xEE, sizeof(msg));
        memset(after, 0xA5, sizeof(after));
    }
    bool guardsIntact() const
    {
        for (size_t i = 0; i < sizeof(before); i++)
            if (before[i] != 0xA5 || after[i] != 0xA5)
                return false;
        return true;
    }
};

// Statics a fresh process starts with: the child opens and attaches by key
// instead of using what it inherited.
void forgetIpc()
{
    RecoveryUpgrade::g_s_mq = -1;
    RecoveryUpgrade::g_c_mq = -1;
    RecoveryUpgrade::shm_data = nullptr;
}

// Runs fn in a child process with fresh statics; returns its exit status.
template <typename Fn>
int inChild(Fn fn)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        forgetIpc();
        _exit(fn());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Ipc, NullRecordFailsWithoutOpeningAQueue)
{
    RecoveryUpgrade upg;
    forgetIpc();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(upg.serverReceiveMsg(nullptr, 0));
    EXPECT_FALSE(upg.clientReceiveMsg(nullptr, 0));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(RecoveryUpgrade::g_c_mq, -1);
    EXPECT_EQ(RecoveryUpgrade::g_s_mq, -1);
    EXPECT_NE(out.find("[ERROR][serverReceiveMsg:"), std::string::npos) << out;
    EXPECT_NE(out.find("RecoveryUpgrade("), std::string::npos) << out;
    EXPECT_NE(out.find(") param error!\n"), std::string::npos) << out;
}

TEST(Ipc, StatusReachesTheClientProcessWhole)
{
    RecoveryUpgrade upg;
    forgetIpc();
    // The client waits first: the server's send must wake it.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        forgetIpc();
        close(pipefd[0]);
        RecoveryUpgrade client;
        for (int i = 0; i < 2; i++) {
            Guarded g;
            bool ok = client.clientReceiveMsg(&g.msg, 0) && g.guardsIntact();
            if (!ok || write(pipefd[1], &g.msg, sizeof(g.msg)) != static_cast<ssize_t>(sizeof(g.msg)))
                _exit(1);
        }
        _exit(0);
    }
    close(pipefd[1]);
    usleep(100 * 1000);
    EXPECT_TRUE(upg.upgSndStat(STAT_PKG_INFO, 0));
    EXPECT_TRUE(upg.upgSndStat(STAT_UPD_START, 0));

    MSG_t got[2];
    for (MSG_t& m : got)
        ASSERT_EQ(read(pipefd[0], &m, sizeof(m)), static_cast<ssize_t>(sizeof(m)));
    close(pipefd[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // In arrival order; the whole record is the sender's zeroed one.
    EXPECT_EQ(got[0].cmd, 4);
    EXPECT_EQ(got[1].cmd, STAT_UPD_START);
    for (const MSG_t& m : got) {
        EXPECT_EQ(m.value, 0);
        EXPECT_STREQ(m.text, "");
        EXPECT_EQ(std::string(m.text, sizeof(m.text)), std::string(sizeof(m.text), '\0'));
    }
}

TEST(Ipc, KernelCarriesTheTypeAndExactly252Bytes)
{
    RecoveryUpgrade upg;
    forgetIpc();
    MSG_t req;
    memset(&req, 0, sizeof(req));
    req.cmd = CMD_UPG_REQUEST;
    req.value = -7;
    strcpy(req.text, "package");
    memset(req.text + 8, 'x', sizeof(req.text) - 8);
    ASSERT_TRUE(upg.clientSendMsg(req, 0));

    // What any reader of the queue sees, in the kernel's own layout.
    struct {
        long mtype;
        char mtext[512];
    } raw;
    int id = msgget(CLIENT_MQ_KEY, 0);
    ASSERT_GE(id, 0);
    ssize_t n = msgrcv(id, &raw, sizeof(raw.mtext), 0, IPC_NOWAIT);
    ASSERT_EQ(n, 252);
    EXPECT_EQ(raw.mtype, 1);
    EXPECT_EQ(memcmp(raw.mtext, reinterpret_cast<const char*>(&req) + 4, 252), 0);

    // And back: a request sent by another process reaches the server intact.
    EXPECT_EQ(inChild([] {
                  RecoveryUpgrade client;
                  MSG_t m;
                  memset(&m, 'z', sizeof(m));
                  m.cmd = CMD_UPG_REQUEST;
                  m.value = 0;
                  strcpy(m.text, "package");
                  return client.clientSendMsg(m, 0) ? 0 : 1;
              }),
              0);
    Guarded g;
    ASSERT_TRUE(upg.serverReceiveMsg(&g.msg, 0));
    EXPECT_TRUE(g.guardsIntact());
    EXPECT_EQ(g.msg.cmd, CMD_UPG_REQUEST);
    EXPECT_EQ(g.msg.value, 0);
    EXPECT_STREQ(g.msg.text, "package");
    EXPECT_EQ(std::string(g.msg.text + 8, sizeof(g.msg.text) - 8), std::string(sizeof(g.msg.text) - 8, 'z'));
}

// Anyone may write to the queues: a message longer than the record is cut to
// it and consumed with one line, so the messages behind it still arrive.
TEST(Ipc, OversizedMessageIsCutAndConsumed)
{
    RecoveryUpgrade upg;
    forgetIpc();
    int id = msgget(CLIENT_MQ_KEY, UPG_IPC_FLAGS);
    ASSERT_GE(id, 0);
    struct {
        long mtype;
        char mtext[400];
    } big;
    big.mtype = 7;
    for (size_t i = 0; i < sizeof(big.mtext); i++)
        big.mtext[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(msgsnd(id, &big, sizeof(big.mtext), 0), 0);
    MSG_t req;
    memset(&req, 0, sizeof(req));
    req.cmd = CMD_UPG_REQUEST;
    strcpy(req.text, "package");
    ASSERT_TRUE(upg.clientSendMsg(req, 0));

    for (int flags : {0, IPC_NOWAIT}) {  // the blocking and the polling receive
        SCOPED_TRACE(flags);
        if (flags != 0) {
            ASSERT_EQ(msgsnd(id, &big, sizeof(big.mtext), 0), 0);
            ASSERT_TRUE(upg.clientSendMsg(req, 0));
        }
        Guarded g;
        fflush(stdout);
        testing::internal::CaptureStdout();
        bool got = upg.serverReceiveMsg(&g.msg, flags);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(got);
        EXPECT_TRUE(g.guardsIntact());
        EXPECT_EQ(g.msg.cmd, 7);
        EXPECT_EQ(memcmp(reinterpret_cast<const char*>(&g.msg) + 4, big.mtext, 252), 0);
        EXPECT_NE(out.find("[WARNING]"), std::string::npos) << out;
        EXPECT_NE(out.find("longer than 252 bytes, cut\n"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

        Guarded next;
        ASSERT_TRUE(upg.serverReceiveMsg(&next.msg, flags));
        EXPECT_EQ(next.msg.cmd, CMD_UPG_REQUEST);
        EXPECT_STREQ(next.msg.text, "package");
    }
    MSG_t none;
    EXPECT_FALSE(upg.serverReceiveMsg(&none, IPC_NOWAIT));
}

TEST(Ipc, PollingAnEmptyQueueIsQuiet)
{
    RecoveryUpgrade upg;
    forgetIpc();
    MSG_t m;
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(upg.clientReceiveMsg(&m, IPC_NOWAIT));
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(RecoveryUpgrade::g_s_mq, 0);
}

TEST(Ipc, BothProcessesSeeOneZeroFilledContext)
{
    RecoveryUpgrade upg;
    forgetIpc();
    ShmDataCtx* ctx = upg.getShmDataCtx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(upg.getShmDataCtx(), ctx);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(ctx);
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof(ShmDataCtx); i++)
        nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u);

    ctx->upgFlag.magic = UPG_FLAG_MAGIC;
    ctx->upgFlag.slot = 'b';
    EXPECT_EQ(inChild([ctx] {
                  RecoveryUpgrade other;
                  ShmDataCtx* mine = other.getShmDataCtx();
                  if (mine == nullptr || mine == ctx)  // a fresh attachment
                      return 1;
                  if (mine->upgFlag.magic != UPG_FLAG_MAGIC || mine->upgFlag.slot != 'b')
                      return 2;
                  strcpy(mine->pkgHeader.app_ver, "12345-app");
                  mine->pkgHeader.pkgSize = 0x1234;
                  strcpy(mine->moduleInfo.name, "rootfs");
                  return 0;
              }),
              0);
    EXPECT_STREQ(ctx->pkgHeader.app_ver, "12345-app");
    EXPECT_EQ(ctx->pkgHeader.pkgSize, 0x1234u);
    EXPECT_STREQ(ctx->moduleInfo.name, "rootfs");
}

TEST(Ipc, BadIdsAndCodesFailWithALine)
{
    MSG_t m;
    memset(&m, 0, sizeof(m));
    m.cmd = 4;
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MsgQueue::sndMsg(-1, m));
    EXPECT_FALSE(MsgQueue::recvMsg(-1, 0, &m));
    EXPECT_FALSE(RecoveryUpgrade().upgSndStat(0, 0));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MsgQueue: invalid mqid\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MsgQueue::recvMsg invalid mqid\n"), std::string::npos) << out;
}

}  // namespace
