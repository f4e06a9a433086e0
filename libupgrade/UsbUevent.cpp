// Uevent parsing and the private uevent queue of the USB job.
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "SafeText.h"
#include "UpgLog.h"
#include "UsbUevent.h"

namespace {

// Copies the value after "KEY=" into a field, cut to fit.
bool takeValue(const char* s, size_t len, const char* key, char* field, size_t fieldSize)
{
    size_t k = strlen(key);
    if (len <= k || memcmp(s, key, k) != 0 || s[k] != '=')
        return false;
    size_t n = len - k - 1;
    if (n >= fieldSize)
        n = fieldSize - 1;
    memcpy(field, s + k + 1, n);
    field[n] = '\0';
    return true;
}

// The kernel's view of a queue message: a long type, then the text.  On the
// 32-bit target this is NETLINK_MSG byte for byte; on a 64-bit host the type
// is 8 bytes, so the record itself must not be handed to msgsnd/msgrcv.
struct KernelUevent {
    long mtype;
    char mtext[UEVENT_MSG_TEXT_SIZE];
};

char* textOf(NETLINK_MSG* msg) { return reinterpret_cast<char*>(msg) + offsetof(NETLINK_MSG, action); }
const char* textOf(const NETLINK_MSG* msg) { return reinterpret_cast<const char*>(msg) + offsetof(NETLINK_MSG, action); }

bool openQueue(int* mqid)
{
    if (*mqid >= 0)
        return true;
    *mqid = msgget(static_cast<key_t>(UEVENT_MQ_KEY), IPC_CREAT | 0666);
    if (*mqid < 0) {
        *mqid = -1;
        return false;
    }
    return true;
}

}  // namespace

void parseUevent(const char* buf, size_t len, NETLINK_MSG* msg, bool echo)
{
    if (msg == nullptr)
        return;
    memset(msg, 0, sizeof(*msg));
    size_t pos = 0;
    while (buf != nullptr && pos < len) {
        const char* s = buf + pos;
        const void* nul = memchr(s, '\0', len - pos);
        size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : len - pos;
        if (n == 0)
            break;
        if (echo)
            printf("%s\n", SafeText(s, n).c_str());
        takeValue(s, n, "ACTION", msg->action, sizeof(msg->action)) ||
            takeValue(s, n, "SUBSYSTEM", msg->subsystem, sizeof(msg->subsystem)) ||
            takeValue(s, n, "DEVNAME", msg->devname, sizeof(msg->devname)) ||
            takeValue(s, n, "DEVTYPE", msg->devtype, sizeof(msg->devtype)) ||
            takeValue(s, n, "DEVPATH", msg->devpath, sizeof(msg->devpath));
        pos += n + 1;
    }
    msg->mtype = classifyUevent(*msg);
}

int32_t classifyUevent(const NETLINK_MSG& msg)
{
    // Fields may come from the queue; compare within them only.
    bool usbDisk = strncmp(msg.subsystem, "block", sizeof(msg.subsystem)) == 0 && strncmp(msg.devname, "sd", 2) == 0;
    if (usbDisk && strncmp(msg.action, "add", sizeof(msg.action)) == 0)
        return UEVENT_USB_ADD;
    if (usbDisk && strncmp(msg.action, "remove", sizeof(msg.action)) == 0)
        return UEVENT_USB_REMOVE;
    return UEVENT_OTHER;
}

bool sndNelinkUevent(int* mqid, const NETLINK_MSG* msg)
{
    if (mqid == nullptr || msg == nullptr) {
        LOGE("param error!\n");
        return false;
    }
    if (!openQueue(mqid)) {
        LOGE("msgget failed with error: %d\n", errno);
        return false;
    }
    KernelUevent k;
    k.mtype = msg->mtype;
    memcpy(k.mtext, textOf(msg), UEVENT_MSG_TEXT_SIZE);
    if (msgsnd(*mqid, &k, UEVENT_MSG_TEXT_SIZE, 0) == -1) {
        LOGE("msgsnd error: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool rcvNelinkUevent(int* mqid, NETLINK_MSG* msg)
{
    if (mqid == nullptr || msg == nullptr) {
        LOGE("param error!\n");
        return false;
    }
    if (!openQueue(mqid)) {
        LOGE("msgget failed with error: %d\n", errno);
        return false;
    }
    KernelUevent k;
    // Anyone may post to the queue: a longer message is cut, not left
    // blocking the queue.
    ssize_t n = msgrcv(*mqid, &k, UEVENT_MSG_TEXT_SIZE, 0, MSG_NOERROR);
    if (n < 0) {
        LOGE("msgrcv error: %s\n", strerror(errno));
        return false;
    }
    memset(k.mtext + n, 0, UEVENT_MSG_TEXT_SIZE - static_cast<size_t>(n));
    memcpy(textOf(msg), k.mtext, UEVENT_MSG_TEXT_SIZE);
    // Values stay strings whatever was posted.
    msg->action[sizeof(msg->action) - 1] = '\0';
    msg->subsystem[sizeof(msg->subsystem) - 1] = '\0';
    msg->devname[sizeof(msg->devname) - 1] = '\0';
    msg->devtype[sizeof(msg->devtype) - 1] = '\0';
    msg->devpath[sizeof(msg->devpath) - 1] = '\0';
    if (k.mtype > INT32_MAX) {
        LOGW("uevent queue: message type %ld out of range, taken as other\n", k.mtype);
        msg->mtype = UEVENT_OTHER;
    } else {
        msg->mtype = static_cast<int32_t>(k.mtype);
    }
    return true;
}
