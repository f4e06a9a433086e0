// The USB job: the manager thread that owns the worker process, the worker's
// pid file, the port's power cycle and the uevent queue of the server.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FdCloser.h"
#include "RetryPace.h"
#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

// The child records its pid well within this; a child that does not is
// treated as one whose pid file cannot be read.
constexpr int PID_RECORD_WAIT_MS = 5000;

}  // namespace

bool UpgradeServer::startUpdUsbPkg()
{
    // The manager first: it takes the events the uevent thread posts.
    void* (*const threads[])(void*) = {UsbUpgProcMgrThread, NetlinkMonitorThread};
    for (auto fn : threads) {
        pthread_t t;
        int err = pthread_create(&t, nullptr, fn, this);
        if (err != 0) {
            LOGE("pthread_create error(%d) : %s !\n", err, strerror(err));
            exit(1);
        }
        pthread_detach(t);
    }
    resetUsbVBUS();
    return true;
}

bool UpgradeServer::sndNelinkUevent(NETLINK_MSG* msg)
{
    return ::sndNelinkUevent(&netlinkMqId, msg);
}

bool UpgradeServer::rcvNelinkUevent(NETLINK_MSG* msg)
{
    return ::rcvNelinkUevent(&netlinkMqId, msg);
}

void* UpgradeServer::UsbUpgProcMgrThread(void* arg)
{
    (void)arg;
    int proc_state = 0;
    UpgradeServer* self = server;
    if (self == nullptr) {
        LOGE("Param Invalid\n");
        return nullptr;
    }
    self->rpmsgSndUpdStat(1);
    NETLINK_MSG* msg = static_cast<NETLINK_MSG*>(malloc(sizeof(NETLINK_MSG)));
    if (msg == nullptr) {
        LOGE("malloc error:%s\n", strerror(errno));
        return nullptr;
    }

    // Events that come meanwhile wait in the queue and are handled after.
    for (int round = 0; round < 10; ++round) {
        sleep(1);
        if (self->usbDevIsMounted()) {
            self->createUsbUpgProc();
            proc_state = 1;
            break;
        }
    }
    if (proc_state == 0) {
        self->sndUpgMsgToClient(STAT_USB_REMOVED, 0);
        self->resetUsbVBUS();
    }

    RetryPace pace;
    for (;;) {
        if (!self->rcvNelinkUevent(msg)) {
            pace.failed("uevent queue receive");
            continue;
        }
        pace.succeeded();
        LOGD("rcvNelinkUevent mtype:%d proc_state(%d)\n", msg->mtype, proc_state);
        if (msg->mtype == UEVENT_USB_ADD && proc_state == 0) {
            self->createUsbUpgProc();
            proc_state = 1;
        } else if (msg->mtype == UEVENT_USB_REMOVE && proc_state == 1) {
            if (self->destroyUsbUpgProc()) {
                self->sndUpgMsgToClient(STAT_USB_REMOVED, 0);
                proc_state = 0;
            }
        } else if (msg->mtype == UEVENT_USB_UNUSABLE && proc_state == 1) {
            if (self->destroyUsbUpgProc()) {
                self->resetUsbVBUS();
                LOGI("reset VBUS\n");
                self->sndUpgMsgToClient(STAT_USB_RESET, 0);
                proc_state = 0;
            }
        }
    }
}

void UpgradeServer::createUsbUpgProc()
{
    // The child tells by closing its end that the pid file holds its pid:
    // a remove event right after the fork must find it, not a stale one.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        ready[0] = ready[1] = -1;
    // No other thread may hold stdout's lock in the child, which has only
    // this thread: the uevent thread prints all the time.
    flockfile(stdout);
    pid_t pid = fork();
    funlockfile(stdout);
    if (pid == 0) {
        if (ready[0] >= 0)
            close(ready[0]);
        LOGI("fork child process(UsbUpgProc) sucess!\n");  // fixed text
        setUpgProcPid(getpid());
        if (ready[1] >= 0)
            close(ready[1]);
        UsbUpgProc(nullptr);
        exit(1);
    }
    if (ready[1] >= 0)
        close(ready[1]);
    if (pid < 0) {
        LOGE("fork child process fail %s!\n", strerror(errno));
    } else if (ready[0] >= 0) {
        pollfd p = {ready[0], POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, PID_RECORD_WAIT_MS);
        } while (n < 0 && errno == EINTR);
        if (n == 0)
            LOGW("worker %d has not recorded its pid in %d ms\n", static_cast<int>(pid), PID_RECORD_WAIT_MS);
    }
    if (ready[0] >= 0)
        close(ready[0]);
}

bool UpgradeServer::destroyUsbUpgProc()
{
    // The worker holds a lock on the pid file once it has installed the
    // package: killing it then would leave the flag half written or the
    // reset unrequested.  Holding the lock here keeps a worker from getting
    // there while it is being killed.
    FdCloser lockFd{open(UPG_PROC_PID_FILE, O_RDONLY | O_CLOEXEC)};
    if (lockFd.fd >= 0 && flock(lockFd.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        LOGI("worker is finishing the update, it is not stopped\n");
        return false;
    }

    sndUpgMsgToClient(STAT_UPD_ABORT, 0);
    const pid_t pid = getUpgProcPid();
    if (pid <= 1 || pid == getpid()) {
        LOGE("no worker pid in %s (%d): nothing killed\n", UPG_PROC_PID_FILE, static_cast<int>(pid));
        return true;
    }
    // Only a child of this server is a worker; a stale pid may have been
    // given to any process since.
    int st = 0;
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w < 0) {
        LOGE("pid %d in %s is not a worker of this server: nothing killed\n", static_cast<int>(pid),
             UPG_PROC_PID_FILE);
        return true;
    }
    if (w == 0) {
        kill(pid, SIGKILL);
        // Gone before anything else happens: no two workers at once.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    LOGI("worker %d stopped\n", static_cast<int>(pid));
    unlink(UPG_PROC_PID_FILE);
    return true;
}

void UpgradeServer::setUpgProcPid(int pid)
{
    int fd = open(UPG_PROC_PID_FILE, O_RDWR | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOGE("open %s fail(%s)!\n", UPG_PROC_PID_FILE, strerror(errno));
        return;
    }
    static_assert(sizeof(pid) == 4, "the pid file holds 4 bytes");
    ssize_t n = write(fd, &pid, sizeof(pid));
    if (n != static_cast<ssize_t>(sizeof(pid)))
        LOGE("write error(%s)!\n", n < 0 ? strerror(errno) : "short write");
    fsync(fd);
    close(fd);
}

int UpgradeServer::getUpgProcPid()
{
    int pid = getpid();
    int fd = open(UPG_PROC_PID_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGE("open %s fail(%s)!\n", UPG_PROC_PID_FILE, strerror(errno));
        return pid;
    }
    int value = 0;
    ssize_t n = read(fd, &value, sizeof(value));
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(value))) {
        // A part of a pid is no pid: the caller gets its own.
        LOGE("read error(%s)!\n", n < 0 ? strerror(errno) : "short read");
        return pid;
    }
    pid = value;
    LOGD("getUpgProcPid Success(pid %d)!\n", pid);
    return pid;
}

bool UpgradeServer::resetUsbVBUS()
{
    int fd = open(UPG_USB_VBUS_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGE("open %s fail(%s)!\n", UPG_USB_VBUS_PATH, strerror(errno));
        return false;
    }
    bool ok = true;
    if (write(fd, "0", 1) <= 0) {
        LOGE("write fail(%s)!\n", strerror(errno));
        ok = false;
    }
    sleep(1);
    if (write(fd, "1", 1) <= 0) {
        LOGE("write fail(%s)!\n", strerror(errno));
        ok = false;
    }
    close(fd);
    return ok;
}
