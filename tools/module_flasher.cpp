// module_flasher: writes one raw image to one fixed boot-chain location,
// chosen by id from a built-in table (NOR regions, eMMC boot areas, eMMC
// user-area regions).  A service tool: no packages, flags or shared context.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ModuleFlashTable.h"
#include "RecoveryUpgrade.h"
#include "UpgLog.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FAILED = -1;

void usage(const char* prog)
{
    printf("\nUsage:\n\t%s <id> <file> \n\n\tOnly the following id supported:\n", prog);
    for (const ModuleFlashEntry& e : module_info)
        printf("\t\t%-20s:        %s\t    \n", e.id, e.desc);
    puts("\n");
}

const ModuleFlashEntry* findEntry(const char* id)
{
    for (const ModuleFlashEntry& e : module_info) {
        if (strcmp(id, e.id) == 0)
            return &e;
    }
    return nullptr;
}

// Opens the image and checks it before anything is touched: a regular file,
// readable, not empty, within the row's limit.  The size goes to *size.
int openImage(const ModuleFlashEntry& e, const char* file, uint64_t* size)
{
    const char* otherKind = nullptr;
    int src = RecoveryUpgrade::openRegularFile(file, O_RDONLY, false, &otherKind);
    if (src < 0) {
        if (otherKind != nullptr)
            LOGE("%s is a %s, not an image file\n", file, otherKind);
        else
            LOGE("open %s fail!\n", file);
        return -1;
    }
    off_t fileSize = -1;
    if ((fileSize = lseek(src, 0, SEEK_END)) < 0) {
        LOGE("lseek64 Failure (%d:%s)\n", errno, strerror(errno));
    } else if (fileSize == 0) {
        LOGE("file: %s is empty!\n", file);
    } else if (static_cast<uint64_t>(fileSize) > e.sizeLimit) {
        LOGE("file_size(0x%08llx) > limit_size(0x%08llx)\n", static_cast<unsigned long long>(fileSize),
             static_cast<unsigned long long>(e.sizeLimit));
    } else if (lseek(src, 0, SEEK_SET) != 0) {
        LOGE("lseek Failure (%d:%s)\n", errno, strerror(errno));
    } else {
        *size = static_cast<uint64_t>(fileSize);
        return src;
    }
    close(src);
    return -1;
}

bool update(const ModuleFlashEntry& e, const char* file)
{
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    const unsigned long long offset = e.offset;

    if (e.kind != NORFLASH && e.kind != MMCBLK && e.kind != MMCBLKBOOT0 && e.kind != MMCBLKBOOT1) {
        LOGW("device(%d) mismatch!\n", e.kind);
        return false;
    }

    // The image is judged whole before the region is touched: a refused
    // image used to leave a NOR region erased.
    uint64_t fileSize = 0;
    int src = openImage(e, file, &fileSize);
    if (src < 0) {
        LOGE("update %s fail!\n", e.id);
        return false;
    }

    if (e.kind == MMCBLKBOOT0 || e.kind == MMCBLKBOOT1) {
        // The kernel keeps boot areas write-protected until this is cleared.
        // The name comes from the fixed table, never from the user.
        char name[32];
        char cmd[128];
        if (!upg->getFilename(e.device, name, sizeof(name))) {
            close(src);
            return false;
        }
        snprintf(cmd, sizeof(cmd), "echo 0 > /sys/block/%s/force_ro", name);
        (void)!system(cmd);
    }

    int dev = open(e.device, O_RDWR);
    if (dev < 0) {
        LOGE("open %s fail!!!\n", e.device);
        close(src);
        return false;
    }

    bool ok = false;
    if (e.kind == NORFLASH && !upg->mtdErase(dev, e.offset, e.sizeLimit, 0)) {
        // mtdErase has logged why.
    } else if (lseek(dev, static_cast<off_t>(e.offset), SEEK_SET) != static_cast<off_t>(e.offset)) {
        LOGE("lseek64 0x%08llx Failure (%d:%s)\n", offset, errno, strerror(errno));
    } else if (!upg->copyFile(dev, src, fileSize)) {
        LOGE("copy_file error\n");
    } else {
        ok = true;
    }

    close(src);
    close(dev);
    if (!ok) {
        LOGE("update %s fail!\n", e.id);
        return false;
    }
    LOGI("update %s to %s offset(0x%llx) success!\n", e.id, e.device, offset);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    upgLogInit();
    if (argc != 3) {
        usage(argv[0]);
        return EXIT_USAGE;
    }
    const ModuleFlashEntry* e = findEntry(argv[1]);
    if (e == nullptr) {
        LOGE("id mismatch!\n");
        usage(argv[0]);
        return EXIT_USAGE;
    }
    if (access(argv[2], F_OK) != 0) {
        LOGE("file: %s not exist!!!\n", argv[2]);
        return EXIT_FAILED;
    }
    if (!update(*e, argv[2])) {
        LOGE("update fail!\n");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
