// The USB job's manager: the uevent queue, the worker process it forks and
// the worker's reports over their private channel, the worker's pid file
// and the port's power cycle.  The life cycle is described as a state
// machine in docs/server.md.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FdCloser.h"
#include "RetryPace.h"
#include "UpgLog.h"
#include "UpgradeServer.h"
#include "UsbChannel.h"

namespace {

// One forked worker as the manager sees it.
struct WorkerLink {
    pid_t pid = -1;
    int fd = -1;         // the manager's end of the channel
    int sections = 0;    // unkillable sections open
    bool finishing = false;
};

// The manager's state, shared by the manager thread (queue events) and the
// thread that reads the current worker's reports.  One per server process.
struct UsbJobState {
    std::mutex m;
    std::condition_variable changed;
    std::shared_ptr<WorkerLink> worker;  // null: none running
    // A worker has gone past its install in this boot (the flag is being
    // finalised or a module's reboot requested): nothing installs again
    // before the reset.
    bool finished = false;
};

UsbJobState g_job;

using Lock = std::unique_lock<std::mutex>;

// Stops the current worker: waits for an open section to end, never stops
// one that is finishing (false).  True when no worker is left.
bool stopWorker(UpgradeServer* self, Lock& lk)
{
    std::shared_ptr<WorkerLink> w = g_job.worker;
    if (!w) {
        LOGI("no worker: nothing stopped\n");
        return true;
    }
    if (w->sections > 0 && !w->finishing) {
        LOGI("worker %d is in a section that must not be cut, stopped at its end\n", static_cast<int>(w->pid));
        g_job.changed.wait(lk, [&] { return w->sections == 0 || w->finishing || g_job.worker != w; });
    }
    if (w->finishing) {
        LOGI("worker is finishing the update, it is not stopped\n");
        return false;
    }
    self->sndUpgMsgToClient(STAT_UPD_ABORT, 0);
    if (g_job.worker == w) {
        // Not reaped yet (only this thread or the reader, both under the
        // lock, reap it): the pid is still the worker's.
        kill(w->pid, SIGKILL);
        // Gone before anything else happens: no two workers at once.
        int st = 0;
        while (waitpid(w->pid, &st, 0) < 0 && errno == EINTR) {
        }
        g_job.worker.reset();
    }
    LOGI("worker %d stopped\n", static_cast<int>(w->pid));
    unlink(UPG_PROC_PID_FILE);
    return true;
}

void grant(const WorkerLink& w)
{
    const char ack = USB_REPORT_ACK;
    if (send(w.fd, &ack, 1, MSG_NOSIGNAL) != 1)
        LOGE("worker %d: channel send error(%s)\n", static_cast<int>(w.pid), strerror(errno));
}

// Reads one worker's reports until its channel closes.
void* workerReportsThread(void* arg)
{
    std::shared_ptr<WorkerLink> w(*static_cast<std::shared_ptr<WorkerLink>*>(arg));
    delete static_cast<std::shared_ptr<WorkerLink>*>(arg);
    UpgradeServer* self = UpgradeServer::getInstance();
    for (;;) {
        char report = 0;
        ssize_t n = recv(w->fd, &report, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        Lock lk(g_job.m);
        if (n <= 0) {
            // Only the worker's end holds the channel open: it has ended.
            if (g_job.worker == w) {
                // Ended by itself (crashed, or no context): reaped here, so
                // a later plug starts a new worker.
                int st = 0;
                while (waitpid(w->pid, &st, 0) < 0 && errno == EINTR) {
                }
                LOGW("worker %d ended by itself (status 0x%x)\n", static_cast<int>(w->pid), static_cast<unsigned>(st));
                g_job.worker.reset();
            }
            g_job.changed.notify_all();
            break;
        }
        switch (report) {
        case USB_REPORT_SECTION:
            ++w->sections;
            grant(*w);
            break;
        case USB_REPORT_SECTION_END:
            if (w->sections > 0)
                --w->sections;
            break;
        case USB_REPORT_FINISH:
            w->finishing = true;
            g_job.finished = true;
            grant(*w);
            break;
        case USB_REPORT_UNUSABLE:
            // Only the worker this channel belongs to, and only while it is
            // the current one, is stopped for its report.
            LOGI("worker %d reports no usable disk\n", static_cast<int>(w->pid));
            if (g_job.worker == w && stopWorker(self, lk)) {
                self->resetUsbVBUS();
                LOGI("reset VBUS\n");
                self->sndUpgMsgToClient(STAT_USB_RESET, 0);
            }
            break;
        default:
            LOGW("worker %d: unknown report 0x%02x ignored\n", static_cast<int>(w->pid),
                 static_cast<unsigned>(static_cast<unsigned char>(report)));
            break;
        }
        g_job.changed.notify_all();
    }
    close(w->fd);
    return nullptr;
}

// Forks a worker running body; no-op with a line when one is running or the
// update has finished in this boot.
void startWorker(UpgradeServer* self, void* (*body)(void*))
{
    if (g_job.finished) {
        LOGI("the update has finished in this boot: no worker started before the reset\n");
        return;
    }
    if (g_job.worker) {
        LOGI("worker %d is running: no second one started\n", static_cast<int>(g_job.worker->pid));
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        LOGE("socketpair error(%s): no worker started\n", strerror(errno));
        return;
    }
    // No other thread may hold stdout's lock in the child, which has only
    // this thread: the uevent thread prints all the time.
    flockfile(stdout);
    pid_t pid = fork();
    funlockfile(stdout);
    if (pid == 0) {
        close(pair[0]);
        self->setUsbChannel(pair[1]);
        self->setUpgProcPid(getpid());
        body(nullptr);
        fflush(stdout);
        _exit(1);
    }
    close(pair[1]);
    if (pid < 0) {
        LOGE("fork child process fail %s!\n", strerror(errno));
        close(pair[0]);
        return;
    }
    // Here, not in the child: a pull right after the fork may kill the
    // child before it prints anything.
    LOGI("fork child process(UsbUpgProc) sucess!\n");  // fixed text
    auto w = std::make_shared<WorkerLink>();
    w->pid = pid;
    w->fd = pair[0];
    g_job.worker = w;
    pthread_t t;
    auto* arg = new std::shared_ptr<WorkerLink>(w);
    int err = pthread_create(&t, nullptr, workerReportsThread, arg);
    if (err != 0) {
        // A worker nobody listens to could never be granted a section.
        LOGE("pthread_create error(%d) : %s !\n", err, strerror(err));
        delete arg;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(pair[0]);
        g_job.worker.reset();
        return;
    }
    pthread_detach(t);
}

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
    bool started = false;
    for (int round = 0; round < 10 && !started; ++round) {
        sleep(1);
        if (self->usbDevIsMounted()) {
            self->createUsbUpgProc();
            started = true;
        }
    }
    if (!started) {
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
        Lock lk(g_job.m);
        const int procState = g_job.worker ? 1 : 0;
        LOGD("rcvNelinkUevent mtype:%d proc_state(%d)\n", msg->mtype, procState);
        if (msg->mtype == UEVENT_USB_ADD && g_job.finished) {
            LOGI("the update has finished in this boot: disk ignored until the reset\n");
        } else if (msg->mtype == UEVENT_USB_ADD && procState == 0) {
            startWorker(self, UsbUpgProc);
        } else if (msg->mtype == UEVENT_USB_REMOVE && procState == 1) {
            if (stopWorker(self, lk))
                self->sndUpgMsgToClient(STAT_USB_REMOVED, 0);
        } else if (msg->mtype == UEVENT_USB_UNUSABLE) {
            // The worker reports over its own channel; anyone can write to
            // the queue, and such a record names no worker.
            LOGW("uevent queue: unusable-disk record not from a worker, ignored\n");
        }
    }
}

void UpgradeServer::createUsbUpgProc(void* (*body)(void*))
{
    Lock lk(g_job.m);
    startWorker(this, body);
}

bool UpgradeServer::destroyUsbUpgProc()
{
    Lock lk(g_job.m);
    return stopWorker(this, lk);
}

int UpgradeServer::usbWorkerPid()
{
    Lock lk(g_job.m);
    return g_job.worker ? static_cast<int>(g_job.worker->pid) : -1;
}

void UpgradeServer::setUpgProcPid(int pid)
{
    // Written whole into a private new file, then renamed over the name:
    // whatever the name was (a symlink to a device, a file linked
    // elsewhere) is replaced, never written through.
    char tmp[64];
    snprintf(tmp, sizeof(tmp), "%s.%d", UPG_PROC_PID_FILE, static_cast<int>(getpid()));
    // A name left from a process with this pid, or planted: made anew, and
    // O_EXCL refuses anything that appears meanwhile, a symlink too.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGE("open %s fail(%s)!\n", tmp, strerror(errno));
        return;
    }
    static_assert(sizeof(pid) == 4, "the pid file holds 4 bytes");
    ssize_t n = write(fd, &pid, sizeof(pid));
    bool ok = n == static_cast<ssize_t>(sizeof(pid));
    if (!ok)
        LOGE("write error(%s)!\n", n < 0 ? strerror(errno) : "short write");
    if (fsync(fd) != 0)
        ok = false;
    close(fd);
    if (ok && rename(tmp, UPG_PROC_PID_FILE) != 0) {
        LOGE("rename %s to %s fail(%s)!\n", tmp, UPG_PROC_PID_FILE, strerror(errno));
        ok = false;
    }
    if (!ok)
        unlink(tmp);
}

int UpgradeServer::getUpgProcPid()
{
    int pid = getpid();
    // Read only as the regular file the worker made.
    FdCloser fd{open(UPG_PROC_PID_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        LOGE("open %s fail(%s)!\n", UPG_PROC_PID_FILE, strerror(errno));
        return pid;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOGE("%s is not a regular file!\n", UPG_PROC_PID_FILE);
        return pid;
    }
    int value = 0;
    ssize_t n = read(fd.fd, &value, sizeof(value));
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
