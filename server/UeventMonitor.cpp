// The uevent thread of the USB job: kernel device events from netlink,
// parsed by the library and posted to the manager through the uevent queue.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RetryPace.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

// Every multicast group up to the fourth; the kernel sends uevents to group 1.
constexpr unsigned UEVENT_GROUPS = 15;

// The socket, bound; -1 when it cannot be created.  A failed bind is
// logged and the socket kept, as the loop copes with what it receives.
// Lines are the thread's own (func, line).
int openUeventSocket(sockaddr_nl* addr, const char* func, int line)
{
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "socket creating failed:%s\n", strerror(errno));
        return -1;
    }
    memset(addr, 0, sizeof(*addr));
    addr->nl_family = AF_NETLINK;
    addr->nl_pid = 0;
    addr->nl_groups = UEVENT_GROUPS;
    if (bind(sock, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) < 0)
        UPG_LOG_SITE(func, line, UPG_LOG_ERROR, "ERROR", "bind error:%s\n", strerror(errno));
    return sock;
}

}  // namespace

void* UpgradeServer::NetlinkMonitorThread(void* arg)
{
    UpgradeServer* self = static_cast<UpgradeServer*>(arg);
    if (self == nullptr) {
        LOGE("Thread param invalid\n");
        return nullptr;
    }
    NETLINK_MSG* msg = static_cast<NETLINK_MSG*>(malloc(sizeof(NETLINK_MSG)));
    if (msg == nullptr) {
        LOGE("malloc error:%s\n", strerror(errno));
        return nullptr;
    }
    static char buf[UEVENT_BUF_SIZE];
    sockaddr_nl addr;
    int sock = openUeventSocket(&addr, __func__, __LINE__);
    RetryPace pace;

    for (;;) {
        // A socket that could not be made is tried again once the loop has
        // slowed down: without it no disk would ever be noticed.
        if (sock < 0 && pace.slowed())
            sock = openUeventSocket(&addr, __func__, __LINE__);
        memset(buf, 0, sizeof(buf));
        memset(msg, 0, sizeof(*msg));
        iovec iov = {buf, sizeof(buf)};
        msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &addr;
        mh.msg_namelen = sizeof(addr);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t len = recvmsg(sock, &mh, 0);
        if (len < 0) {
            // Nothing was received: there is no event to parse or post.
            LOGE("receive error\n");
            pace.failed("uevent receive");
            continue;
        }
        pace.succeeded();
        if (len < 32 || len > static_cast<ssize_t>(sizeof(buf)))
            LOGE("invalid message\n");

        puts("\n\n###################################");
        parseUevent(buf, static_cast<size_t>(len), msg, true);
        puts("###################################\n");
        self->sndNelinkUevent(msg);
    }
}
