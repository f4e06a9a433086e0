// The USB worker process: waits for a mounted disk, chooses its package,
// installs it, finalises the flag and asks the remote core for the reset.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "UpgLog.h"
#include "UpgradeServer.h"

namespace {

// How long a failed worker stays stoppable before it records the failure.
constexpr unsigned FAIL_RECORD_DELAY_S = 3;

// A name from the flag is looked up in a disk's top directory only.
bool isPlainFileName(const char* name)
{
    return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

void* UpgradeServer::UsbUpgProc(void* arg)
{
    (void)arg;
    UpgradeServer* self = getInstance();
    ShmDataCtx* ctx = self->getShmDataCtx();
    self->rpmsgSndUpdStat(1);
    LOGI("UsbUpgProc Running, Pid(%u)\n", static_cast<unsigned>(getpid()));
    if (ctx == nullptr) {
        // main stops without the context, so a worker always has it.
        LOGE("no shared upgrade context, worker stops\n");
        return nullptr;
    }

    bool usable = false;
    for (int round = 0; round < 3 && !usable; ++round) {
        sleep(1);
        char* nodes = nullptr;
        unsigned int n = 0;
        if (self->findPrefixFiles("sd", "/dev", &nodes, &n) && n > 0) {
            sleep(1);
            usable = self->usbDevIsMounted();
        }
        free(nodes);
    }
    if (!usable) {
        // The manager kills this process on it.
        NETLINK_MSG report;
        memset(&report, 0, sizeof(report));
        report.mtype = UEVENT_USB_UNUSABLE;
        self->sndNelinkUevent(&report);
    }

    char path[128];
    while (!self->findUsbUpgPkg(path)) {
        LOGI("findUsbUpgPkg ... \n");  // fixed text
        sleep(1);
    }

    const bool ok = self->startUpdPkg(path);
    if (!ok && self->keepsRequest()) {
        // Finalising would drop the backups of the interrupted run, and a
        // reset would only find this disk again.  Killable: the manager
        // stops this worker when the disk goes, and the next disk gets a
        // new one.
        LOGW("continued update refused: the request stays in the flag, waiting for another disk\n");
        upgWaitForever();
    }
    if (!ok) {
        LOGE("startUpdPkg failed\xEF\xBC\x81\n");  // fixed text (full-width '!')
        // A disk being pulled fails its reads before its remove event
        // reaches the manager.  Such a failure must not be recorded: the
        // request stays for the next disk.  So the result waits until the
        // manager would have stopped this worker.
        LOGI("waiting %u s before the failure is recorded\n", FAIL_RECORD_DELAY_S);
        sleep(FAIL_RECORD_DELAY_S);
    }

    // The disk is no longer needed; from here on the worker finishes even
    // if it is pulled.
    self->lockWorkerFinish();
    self->finaliseUpgFlag(ctx, ok);
    self->setUpgFlag(ctx->upgFlag);
    self->rpmsgSndUpdStat(0);
    sleep(5);
    self->systemReboot();
    delete server;
    server = nullptr;
    return nullptr;
}

namespace {

// The worker's hold on the pid file's lock: one open file, so the sections
// and the finish never wait on each other.
int g_unkillableFd = -1;
int g_unkillableDepth = 0;

}  // namespace

void UpgradeServer::beginUnkillable()
{
    if (g_unkillableDepth++ > 0)
        return;
    // Only a worker has a pid file; the OTA job has none.
    g_unkillableFd = open(UPG_PROC_PID_FILE, O_RDONLY | O_CLOEXEC);
    if (g_unkillableFd < 0)
        return;
    // Waits while the manager is killing this process.
    while (flock(g_unkillableFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void UpgradeServer::endUnkillable()
{
    if (g_unkillableDepth == 0 || --g_unkillableDepth > 0)
        return;
    if (g_unkillableFd >= 0)
        close(g_unkillableFd);
    g_unkillableFd = -1;
}

void UpgradeServer::lockWorkerFinish()
{
    // Never ended: the lock goes with the process.
    beginUnkillable();
}

bool UpgradeServer::findUsbUpgPkg(char* out)
{
    const size_t outSize = 128;
    UpgradeFlag flag;
    if (!getUpgFlag(&flag)) {
        LOGE("getUpgFlag error!\n");
        return false;
    }
    const size_t nameLen = strnlen(flag.upgFile, sizeof(flag.upgFile));
    if (nameLen == sizeof(flag.upgFile)) {
        LOGW("package name in the flag is not terminated, ignored\n");
    } else if (nameLen > 0 && !isPlainFileName(flag.upgFile)) {
        LOGW("package name %s in the flag is not a file name, ignored\n", flag.upgFile);
    } else if (nameLen > 0 && findUdiskFile(flag.upgFile, out, outSize)) {
        LOGI("update specified package(%s)\n", out);
        return true;
    }
    if (findLatestUpgFile(out, outSize)) {
        LOGI("update the newest package:(%s)\n", out);
        return true;
    }
    if (findUdiskFile("update.bin", out, outSize)) {
        LOGI("update the package(%s)\n", out);
        return true;
    }
    return false;
}
