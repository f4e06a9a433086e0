// The USB worker process: waits for a mounted disk, chooses its package,
// installs it, finalises the flag and asks the remote core for the reset;
// its reports to the manager.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SafeText.h"
#include "UpgLog.h"
#include "UpgradeServer.h"
#include "UsbChannel.h"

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
        // The manager stops this process on it.
        self->reportToManager(USB_REPORT_UNUSABLE, false);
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
    // if it is pulled, and no other worker installs in this boot.
    self->lockWorkerFinish();
    self->finaliseUpgFlag(ctx, ok);
    self->setUpgFlag(ctx->upgFlag);
    self->rpmsgSndUpdStat(0);
    sleep(5);
    self->systemReboot();
    // Waits, as after a module's reboot request: were the reset lost, an
    // exit would let a later plug install into the slot now running.
    LOGI("reset requested, worker waits for it\n");
    upgWaitForever();
}

namespace {

// Sections open in this worker: only the outermost is reported.
int g_unkillableDepth = 0;
bool g_finishing = false;

}  // namespace

void UpgradeServer::reportToManager(char report, bool waitGrant)
{
    if (send(usbChannel, &report, 1, MSG_NOSIGNAL) != 1) {
        LOGE("report to the manager failed(%s)\n", strerror(errno));
        return;
    }
    if (!waitGrant)
        return;
    // The manager may be stopping this worker: then the grant never comes
    // and the kill ends the wait.
    char reply = 0;
    ssize_t n;
    while ((n = recv(usbChannel, &reply, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n != 1 || reply != USB_REPORT_ACK)
        LOGE("no grant from the manager(%s)\n", n < 0 ? strerror(errno) : "channel closed");
}

void UpgradeServer::beginUnkillable()
{
    // Only a USB worker can be stopped; the OTA job has no channel.
    if (usbChannel < 0 || g_unkillableDepth++ > 0)
        return;
    reportToManager(USB_REPORT_SECTION, true);
}

void UpgradeServer::endUnkillable()
{
    if (usbChannel < 0 || g_unkillableDepth == 0 || --g_unkillableDepth > 0)
        return;
    reportToManager(USB_REPORT_SECTION_END, false);
}

void UpgradeServer::lockWorkerFinish()
{
    // Never ended: the worker is not stopped again until the reset.
    if (usbChannel < 0 || g_finishing)
        return;
    g_finishing = true;
    reportToManager(USB_REPORT_FINISH, true);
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
        LOGW("package name %s in the flag is not a file name, ignored\n", SafeText(flag.upgFile).c_str());
    } else if (hasControlBytes(flag.upgFile, sizeof(flag.upgFile))) {
        LOGW("package name %s in the flag has control bytes, ignored\n", SafeText(flag.upgFile).c_str());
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
