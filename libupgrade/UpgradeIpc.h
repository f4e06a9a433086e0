// What the upgrade server and client share: two System V message queues and
// one shared-memory segment holding the upgrade context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PkgFormat.h"
#include "UpgradeFlag.h"

#define SERVER_MQ_KEY 0x200930A  // server to client
#define CLIENT_MQ_KEY 0x200930B  // client to server
#define SHM_DATA_KEY 0x201015C
#define SHM_DATA_SIZE 0x10000u
// Create if missing, readable and writable by everyone; never removed.
#define UPG_IPC_FLAGS 01666
// Bytes after cmd that travel through a queue.
#define MSG_PAYLOAD_SIZE 252u

// Client to server.
enum UpgradeCommand : int32_t {
    CMD_UPG_REQUEST = 1,
};

// Server to client.
enum UpgradeStatus : int32_t {
    STAT_USB_REMOVED = 2,
    STAT_USB_RESET = 3,
    STAT_PKG_INFO = 4,
    STAT_UPD_START = 8,
    STAT_UPD_ABORT = 9,
    STAT_UPD_FAIL = 12,
    STAT_UPD_SUCCESS = 13,
    STAT_SYNC_INFO = 14,
    STAT_SYNC_START = 15,
    STAT_SYNC_DONE = 16,
};

// cmd is the message type; value and text are the 252-byte payload.
struct alignas(256) MSG_t {
    int32_t cmd;
    int32_t value;
    char text[248];
};

static_assert(sizeof(MSG_t) == 256, "MSG_t is 256 bytes");
static_assert(alignof(MSG_t) == 256, "MSG_t is 256-byte aligned");
static_assert(offsetof(MSG_t, cmd) == 0, "layout");
static_assert(offsetof(MSG_t, value) == 4, "layout");
static_assert(offsetof(MSG_t, text) == 8, "layout");
static_assert(sizeof(MSG_t) - offsetof(MSG_t, value) == MSG_PAYLOAD_SIZE, "payload follows cmd");

// Stateless wrapper of one queue; the id is the caller's.
class MsgQueue {
public:
    static bool init(int* mqid, int key);
    static bool sndMsg(int mqid, MSG_t& msg);
    static bool sndMsg(int mqid, MSG_t& msg, int flags);
    static bool recvMsg(int mqid, long type, MSG_t* msg);
    // Quiet on failure: used for polling with IPC_NOWAIT.
    static bool recvMsg(int mqid, long type, MSG_t* msg, int flags);
};

// The shared upgrade context; zero when the kernel creates it.
struct alignas(512) ShmDataCtx {
    uint8_t reserved0[512];
    UpgradeFlag upgFlag;
    alignas(512) PkgHeader pkgHeader;
    alignas(512) ModuleInfo moduleInfo;
    uint8_t reserved1[63488];
};

static_assert(sizeof(ShmDataCtx) == SHM_DATA_SIZE, "ShmDataCtx fills the segment");
static_assert(offsetof(ShmDataCtx, upgFlag) == 512, "layout");
static_assert(offsetof(ShmDataCtx, pkgHeader) == 1024, "layout");
static_assert(offsetof(ShmDataCtx, moduleInfo) == 1536, "layout");
static_assert(offsetof(ShmDataCtx, reserved1) == 2048, "layout");
