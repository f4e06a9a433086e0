// The exported plain functions: thin forwards to the singleton.
#include <cstdlib>
#include <cstring>

#include "RecoveryUpgrade.h"
#include "UpgLog.h"
#include "UpgradeApi.h"

// C linkage keeps the names unmangled for plain C callers, and default visibility exports them
// from the shared library even when other symbols are hidden.
#define UPG_EXPORT extern "C" __attribute__((visibility("default")))

// Ties the header's per-name slot size to the flag record's name field, so a name that
// get_upgrade_files hands out always fits set_upgrade_flag.
static_assert(UPG_FILE_NAME_SIZE == sizeof(UpgradeFlag::upgFile), "a listed name fits the flag's name field");

UPG_EXPORT int set_upgrade_flag(unsigned int flag, const char* file)
{
    // Checked before anything is read or written: the record's field holds
    // 127 characters and a cut name would name another file.
    if (file != nullptr && strnlen(file, sizeof(UpgradeFlag::upgFile)) >= sizeof(UpgradeFlag::upgFile)) {
        printf("%s: package name longer than %zu characters, flag left as it is\n", "set_upgrade_flag",
               sizeof(UpgradeFlag::upgFile) - 1);
        return 0;
    }
    // The record is read, changed and written back, so fields other than the request, the magic
    // and the name keep their stored values; a failed read returns before anything is written.
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    UpgradeFlag rec;
    if (!upg->getUpgFlag(&rec)) {
        printf("%s get_upgflag error!\n", "set_upgrade_flag");
        return 0;
    }
    rec.flag = flag;
    rec.magic = UPG_FLAG_MAGIC;
    if (file != nullptr) {
        // Zeroing the whole field first supplies the terminator, because the length check above
        // allows at most 127 characters: a 10-character name fills bytes 0 to 9 and leaves bytes
        // 10 to 127 zero.
        memset(rec.upgFile, 0, sizeof(rec.upgFile));
        memcpy(rec.upgFile, file, strlen(file));
    }
    return upg->setUpgFlag(rec) ? 1 : 0;
}

UPG_EXPORT int clear_upgrade_flag(void)
{
    return RecoveryUpgrade::getInstance()->clearUpgFlag() ? 1 : 0;
}

UPG_EXPORT int get_upgrade_comp_state(unsigned char* state)
{
    if (state == nullptr) {
        printf("%s: param error\n", "get_upgrade_comp_state");
        return 0;
    }
    return RecoveryUpgrade::getInstance()->getUpgCompState(state) ? 1 : 0;
}

UPG_EXPORT int set_upgrade_comp_state(unsigned char state)
{
    return RecoveryUpgrade::getInstance()->setUpgCompState(state) ? 1 : 0;
}

UPG_EXPORT int get_upgrade_files(char* files, unsigned int* count)
{
    if (files == nullptr || count == nullptr) {
        printf("%s: param error\n", "get_upgrade_files");
        return 0;
    }
    char* list = nullptr;
    unsigned int n = 0;
    if (!RecoveryUpgrade::getInstance()->findPrefixUdiskFiles("LumenoD3", &list, &n)) {
        printf("Not find upgrade package!\n");
        free(list);
        return 0;
    }
    // The whole area is cleared, so slots past count read as empty strings.
    memset(files, 0, UPG_FILES_MAX * UPG_FILE_NAME_SIZE);
    unsigned int kept = 0;
    const char* path = list;
    // The list holds NUL-separated paths, stepped one by one; names after the eighth kept one are
    // dropped without a line.
    for (unsigned int i = 0; i < n && kept < UPG_FILES_MAX; ++i, path += strlen(path) + 1) {
        const char* slash = strrchr(path, '/');
        // Only the part after the last slash reaches the caller; the mount point is dropped.
        const char* name = slash != nullptr ? slash + 1 : path;
        size_t len = strlen(name);
        // A name the slot cannot hold whole is left out rather than cut.
        if (len == 0 || len >= UPG_FILE_NAME_SIZE) {
            printf("%s: name in %s does not fit %d bytes, skipped\n", "get_upgrade_files", path,
                   UPG_FILE_NAME_SIZE);
            continue;
        }
        memcpy(files + kept * UPG_FILE_NAME_SIZE, name, len + 1);
        ++kept;
    }
    free(list);
    *count = kept;
    // Returns 1 with count 0 when packages were found but every name was skipped.
    return 1;
}
