// Kernel device events (uevents) of the USB job: the record the server's
// uevent thread and its USB worker post to the manager through a private
// System V queue, the parse of a uevent datagram into it, and the queue.
#pragma once

#include <cstddef>
#include <cstdint>

#define UEVENT_MQ_KEY 20200118
// Bytes after mtype that travel through the queue.
#define UEVENT_MSG_TEXT_SIZE 256u
// The uevent thread's receive buffer.
#define UEVENT_BUF_SIZE 4096u

enum UeventKind : int32_t {
    UEVENT_OTHER = 1,
    UEVENT_USB_REMOVE = 2,
    UEVENT_USB_ADD = 3,
    UEVENT_USB_UNUSABLE = 4,  // posted by the worker, not by the kernel
};

// Values are NUL-terminated inside their fields; a longer uevent value is
// cut to the field.
struct NETLINK_MSG {
    int32_t mtype;
    char action[32];
    char subsystem[32];
    char devname[32];
    char devtype[32];
    char devpath[128];
};

static_assert(sizeof(NETLINK_MSG) == 260, "NETLINK_MSG is 260 bytes");
static_assert(alignof(NETLINK_MSG) == 4, "NETLINK_MSG has no padding to the text");
static_assert(offsetof(NETLINK_MSG, mtype) == 0, "layout");
static_assert(offsetof(NETLINK_MSG, action) == 4, "layout");
static_assert(offsetof(NETLINK_MSG, subsystem) == 36, "layout");
static_assert(offsetof(NETLINK_MSG, devname) == 68, "layout");
static_assert(offsetof(NETLINK_MSG, devtype) == 100, "layout");
static_assert(offsetof(NETLINK_MSG, devpath) == 132, "layout");
static_assert(sizeof(NETLINK_MSG) - offsetof(NETLINK_MSG, action) == UEVENT_MSG_TEXT_SIZE, "text follows mtype");

// Parses one uevent datagram of len bytes ("add@/devices/...\0ACTION=add\0
// DEVPATH=...\0SUBSYSTEM=block\0...") into msg, which is zeroed first, and
// classifies it.  The strings are walked from the start up to the first
// empty one or the end of the buffer, whether or not the last one is
// terminated; a key counts only with its '='.  With echo, each string is
// printed as a line.  Any bytes, even none, give a record (kind 1 at worst).
void parseUevent(const char* buf, size_t len, NETLINK_MSG* msg, bool echo = false);
// Kind of a parsed record: add or remove of a block device named "sd*", or
// other.
int32_t classifyUevent(const NETLINK_MSG& msg);

// The uevent queue (key 20200118).  *mqid is the caller's cached id, opened
// on first use when negative and left -1 when that fails.  Send and receive
// block; a record whose kind is out of range on the way in is received as
// kind 1.
bool sndNelinkUevent(int* mqid, const NETLINK_MSG* msg);
bool rcvNelinkUevent(int* mqid, NETLINK_MSG* msg);
