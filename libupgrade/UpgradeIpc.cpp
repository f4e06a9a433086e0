// The server/client queues and the shared upgrade context.
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include "RecoveryUpgrade.h"
#include "UpgLog.h"

int RecoveryUpgrade::g_s_mq = -1;
int RecoveryUpgrade::g_c_mq = -1;
ShmDataCtx* RecoveryUpgrade::shm_data = nullptr;

// The kernel's view of a message: a long type, then the payload.  On the
// 32-bit target this is byte for byte MSG_t; on a 64-bit host the type is
// 8 bytes, so MSG_t itself must not be handed to msgsnd/msgrcv.
namespace {
struct KernelMsg {
    long mtype;
    char mtext[MSG_PAYLOAD_SIZE];
};

char* payloadOf(MSG_t* msg) { return reinterpret_cast<char*>(msg) + offsetof(MSG_t, value); }
const char* payloadOf(const MSG_t& msg) { return reinterpret_cast<const char*>(&msg) + offsetof(MSG_t, value); }

bool receive(int mqid, long type, MSG_t* msg, int flags, bool quiet)
{
    if (msg == nullptr) {
        if (!quiet)
            UPG_LOG_TEXT(UPG_LOG_ERROR, "MsgQueue::recvMsg param error\n");
        return false;
    }
    // One byte more than a record: a longer message shows as such.  Cut and
    // consumed (MSG_NOERROR), it cannot stay at the head of the queue, which
    // anyone may write to, and block every later receive.
    struct {
        long mtype;
        char mtext[MSG_PAYLOAD_SIZE + 1];
    } kmsg;
    ssize_t n = msgrcv(mqid, &kmsg, sizeof(kmsg.mtext), type, flags | MSG_NOERROR);
    if (n < 0) {
        if (!quiet)
            UPG_LOG_TEXT(UPG_LOG_ERROR, "%s(%d) error: %s\n", "recvMsg", mqid, strerror(errno));
        return false;
    }
    if (static_cast<size_t>(n) > MSG_PAYLOAD_SIZE) {
        LOGW("queue %d: message of type %ld longer than %u bytes, cut\n", mqid, kmsg.mtype, MSG_PAYLOAD_SIZE);
        n = MSG_PAYLOAD_SIZE;
    }
    // Our messages always carry the full payload; a shorter one from
    // elsewhere reads as zeros after its end.
    memset(kmsg.mtext + n, 0, MSG_PAYLOAD_SIZE - static_cast<size_t>(n));
    msg->cmd = static_cast<int32_t>(kmsg.mtype);
    memcpy(payloadOf(msg), kmsg.mtext, MSG_PAYLOAD_SIZE);
    return true;
}
}  // namespace

bool MsgQueue::init(int* mqid, int key)
{
    if (mqid == nullptr)
        return false;
    *mqid = msgget(static_cast<key_t>(key), UPG_IPC_FLAGS);
    if (*mqid == -1) {
        UPG_LOG_TEXT_TO(stderr, UPG_LOG_ERROR, "msgget failed with error: %d\n", errno);
        return false;
    }
    return true;
}

bool MsgQueue::sndMsg(int mqid, MSG_t& msg)
{
    return sndMsg(mqid, msg, 0);
}

bool MsgQueue::sndMsg(int mqid, MSG_t& msg, int flags)
{
    if (mqid < 0) {
        UPG_LOG_TEXT(UPG_LOG_ERROR, "MsgQueue: invalid mqid\n");
        return false;
    }
    KernelMsg kmsg;
    kmsg.mtype = msg.cmd;
    memcpy(kmsg.mtext, payloadOf(msg), MSG_PAYLOAD_SIZE);
    if (msgsnd(mqid, &kmsg, MSG_PAYLOAD_SIZE, flags) == -1) {
        if (errno == EAGAIN && (flags & IPC_NOWAIT) != 0)
            LOGW("queue %d full, message %d dropped\n", mqid, static_cast<int>(msg.cmd));
        else
            UPG_LOG_TEXT(UPG_LOG_ERROR, "sndMsg(%d) failed with error: %s\n", mqid, strerror(errno));
        return false;
    }
    return true;
}

bool MsgQueue::recvMsg(int mqid, long type, MSG_t* msg)
{
    if (mqid < 0) {
        UPG_LOG_TEXT(UPG_LOG_ERROR, "MsgQueue::recvMsg invalid mqid\n");
        return false;
    }
    return receive(mqid, type, msg, 0, false);
}

bool MsgQueue::recvMsg(int mqid, long type, MSG_t* msg, int flags)
{
    if (mqid < 0) {
        UPG_LOG_TEXT(UPG_LOG_ERROR, "MsgQueue::recvMsg invalid mqid\n");
        return false;
    }
    return receive(mqid, type, msg, flags, true);
}

bool RecoveryUpgrade::serverSendMsg(MSG_t& msg, int flags)
{
    if (g_s_mq < 0 && !MsgQueue::init(&g_s_mq, SERVER_MQ_KEY)) {
        LOGE("%s(%d) msgQueue.init fail!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    return MsgQueue::sndMsg(g_s_mq, msg, flags);
}

bool RecoveryUpgrade::serverReceiveMsg(MSG_t* msg, int flags)
{
    if (msg == nullptr) {
        LOGE("%s(%d) param error!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    if (g_c_mq < 0 && !MsgQueue::init(&g_c_mq, CLIENT_MQ_KEY)) {
        LOGE("%s(%d) msgQueue.init fail!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    return MsgQueue::recvMsg(g_c_mq, 0, msg, flags);
}

bool RecoveryUpgrade::clientSendMsg(MSG_t& msg, int flags)
{
    if (g_c_mq < 0 && !MsgQueue::init(&g_c_mq, CLIENT_MQ_KEY)) {
        LOGE("%s(%d) msgQueue.init fail!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    return MsgQueue::sndMsg(g_c_mq, msg, flags);
}

bool RecoveryUpgrade::clientReceiveMsg(MSG_t* msg, int flags)
{
    if (msg == nullptr) {
        LOGE("%s(%d) param error!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    if (g_s_mq < 0 && !MsgQueue::init(&g_s_mq, SERVER_MQ_KEY)) {
        LOGE("%s(%d) msgQueue.init fail!\n", "RecoveryUpgrade", __LINE__);
        return false;
    }
    return MsgQueue::recvMsg(g_s_mq, 0, msg, flags);
}

bool RecoveryUpgrade::upgSndStat(long cmd, long value)
{
    if (cmd <= 0 || cmd > INT32_MAX || value < INT32_MIN || value > INT32_MAX) {
        LOGE("status (%ld, %ld) out of range\n", cmd, value);
        return false;
    }
    MSG_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.cmd = static_cast<int32_t>(cmd);
    msg.value = static_cast<int32_t>(value);
    // Nobody may be reading (no client, or one that hangs): a full queue
    // drops the status rather than stopping the job that reports it.
    return serverSendMsg(msg, IPC_NOWAIT);
}

ShmDataCtx* RecoveryUpgrade::getShmDataCtx()
{
    if (shm_data != nullptr)
        return shm_data;
    int id = shmget(static_cast<key_t>(SHM_DATA_KEY), SHM_DATA_SIZE, UPG_IPC_FLAGS);
    if (id == -1) {
        LOGE("%s(%d) shmget failed!\n", "RecoveryUpgrade", __LINE__);
        return nullptr;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        LOGE("%s(%d) shmget failed!\n", "RecoveryUpgrade", __LINE__);
        return nullptr;
    }
    shm_data = static_cast<ShmDataCtx*>(addr);
    return shm_data;
}
