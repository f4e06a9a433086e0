// upgflag_tool: shows and edits the upgrade flag record in NOR flash.
//
// One descriptor of the MTD device stays open for the whole run; the record is
// read and written with the library's NOR primitives, at the same place and
// with the same erase and program order as getUpgFlag/setUpgFlag.
#include "RecoveryUpgrade.h"
#include "TrustStore.h"
#include "UpgLog.h"
#include "UpgradeFlag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 255 is returned for bad usage and also when the flag device cannot be opened.
enum ExitStatus { ST_OK = 0, ST_FAILED = 1, ST_USAGE = 255 };

// Fixed text, misspellings included: scripts on the unit match it.
void usage(const char* prog)
{
    printf("\nAccordo5 upgrade flag operations:");
    printf("  %s get\t           - show  upgflg info\n", prog);
    printf("  %s clear\t           - clear upgflg\n", prog);
    printf("  %s getflg\t           - show upgrade.flag\n", prog);
    printf("  %s setflg  <flg>     - set  upgrade.flag\n", prog);
    printf("  %s getpart           - show wihch partiton(a or b) that current system used \n", prog);
    printf("  %s setpart <a|b>     - set  partiton(a or b) \n", prog);
    printf("  %s getstat           - show update status \n", prog);
    printf("  %s setstat <0|1|2>   - set  update status(0, 1, or 2) \n", prog);
    printf("\n");
}

// Reads UPG_FLAG_SIZE bytes of the record at its fixed MTD offset.
bool readFlag(int fd, UpgradeFlag* rec)
{
    if (!RecoveryUpgrade::getInstance()->mtdRead(fd, UPG_FLAG_MTD_OFFSET, UPG_FLAG_SIZE, rec)) {
        printf("read nor error\n");
        return false;
    }
    return true;
}

// NOR programming can only clear bits, so the region is erased first; the erase covers
// UPG_FLAG_ERASE_LEN, not only the record.
bool writeFlag(int fd, const UpgradeFlag* rec)
{
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    if (!upg->mtdErase(fd, UPG_FLAG_MTD_OFFSET, UPG_FLAG_ERASE_LEN, 0)) {
        printf("erase nor error\n");
        return false;
    }
    if (!upgFlagProgram(upg, fd, rec)) {
        printf("write nor error\n");
        return false;
    }
    return true;
}

void dump(const UpgradeFlag* rec)
{
    printf("Upgrade Flag Info (MTD Offset 0x%08x):\n", UPG_FLAG_MTD_OFFSET);
    printf("  Magic  : 0x%x\n", rec->magic);
    printf("  Flag   : 0x%x\n", rec->flag);
    // From flash: may lack its NUL.
    printf("  UpgFile: %.*s\n", static_cast<int>(sizeof(rec->upgFile)), rec->upgFile);
    printf("  State  : 0x%x\n", rec->state);
    // The slot prints as a signed number, and also as a letter only when it is 'a' or 'b'.
    char slot = rec->slot;
    printf("  A/B    : %d(%c)\n", static_cast<signed char>(slot),
           (slot == 'a' || slot == 'b') ? slot : ' ');
    printf("  UpdBit: 0x%llx\n", static_cast<unsigned long long>(rec->updBit));
    printf("  ResBit: 0x%llx\n", static_cast<unsigned long long>(rec->resBit));
    // Only a unit with keys uses it; one without shows the record as always.
    if (trustStorePresent(UPG_KEYS_DIR))
        printf("  SecVer: %u\n", static_cast<unsigned>(rec->securityVersion));
}

// Read-modify-write of one field; `name` is the operation shown in failures.
template <typename Change>
int setField(int fd, const char* name, Change change)
{
    // Zero-initialised so a partial read leaves no stack garbage.
    UpgradeFlag rec{};
    if (!readFlag(fd, &rec)) {
        printf("%s get_upgflag error!\n", name);
        return ST_FAILED;
    }
    upgFlagEditBase(&rec);
    // The magic is stamped on every setter write, whatever the record held before.
    rec.magic = UPG_FLAG_MAGIC;
    // change edits rec and returns the value printed once the write succeeds.
    int shown = change(rec);
    if (!writeFlag(fd, &rec)) {
        printf("%s set_upgflag error!\n", name);
        return ST_FAILED;
    }
    printf("%s %d\n", name, shown);
    return ST_OK;
}

// Getters report what they read, or the given fallback after a failed read;
// either way the run counts as done.
template <typename Field>
int getField(int fd, const char* name, unsigned fallback, Field field)
{
    // After a failed read the fallback is printed: for getpart that is 'a', shown as 0x61.
    UpgradeFlag rec{};
    unsigned value = fallback;
    if (readFlag(fd, &rec))
        value = field(rec);
    else
        printf("%s get_upgflag error!\n", name);
    printf("0x%x\n", value);
    return ST_OK;
}

enum class Cmd { Get, Clear, GetFlg, SetFlg, GetPart, SetPart, GetStat, SetStat };

struct CmdEntry {
    const char* word;
    Cmd cmd;
    bool takesValue;
};

// "set" is an alias of "setflg". Words marked takesValue need argv[2] or usage is shown.
const CmdEntry kCommands[] = {
    {"get", Cmd::Get, false},         {"clear", Cmd::Clear, false},
    {"getflg", Cmd::GetFlg, false},   {"setflg", Cmd::SetFlg, true},
    {"set", Cmd::SetFlg, true},       {"getpart", Cmd::GetPart, false},
    {"setpart", Cmd::SetPart, true},  {"getstat", Cmd::GetStat, false},
    {"setstat", Cmd::SetStat, true},
};

int run(int fd, Cmd cmd, const char* value)
{
    switch (cmd) {
    case Cmd::Get: {
        UpgradeFlag rec{};
        // The record is dumped even after a failed read, showing zeros, but the status reports the
        // failure.
        bool ok = readFlag(fd, &rec);
        dump(&rec);
        return ok ? ST_OK : ST_FAILED;
    }
    case Cmd::Clear: {
        UpgradeFlag rec{};
        if (!readFlag(fd, &rec)) {
            printf("%s get_upgflag error\n", "upgflag_clear");
            return ST_FAILED;
        }
        // The base edit comes before the clear, and nothing is written if the read failed.
        upgFlagEditBase(&rec);
        upgFlagClear(&rec);
        return writeFlag(fd, &rec) ? ST_OK : ST_FAILED;
    }
    case Cmd::GetFlg:
        return getField(fd, "upgflag_getflg", 0, [](const UpgradeFlag& r) { return unsigned(r.flag); });
    case Cmd::GetPart:
        return getField(fd, "upgflag_getpart", 'a',
                        [](const UpgradeFlag& r) { return unsigned(static_cast<unsigned char>(r.slot)); });
    case Cmd::GetStat:
        return getField(fd, "upgflag_getstat", UPG_STATE_UNSET, [](const UpgradeFlag& r) { return unsigned(r.state); });
    case Cmd::SetFlg: {
        // Base 0: "0x10" and "020" both give 16, and text with no digits gives 0.
        uint32_t flg = static_cast<uint32_t>(strtoul(value, nullptr, 0));
        return setField(fd, "upgflag_setflg", [flg](UpgradeFlag& r) {
            r.flag = flg;
            return static_cast<int>(flg);
        });
    }
    case Cmd::SetPart: {
        // Only the first character is stored. It is printed as its signed code, so "b" shows 98.
        char slot = value[0];
        return setField(fd, "upgflag_setpart", [slot](UpgradeFlag& r) {
            r.slot = slot;
            return static_cast<int>(static_cast<signed char>(slot));
        });
    }
    case Cmd::SetStat: {
        // Narrowed to 8 bits, so "258" stores 2.
        uint8_t st = static_cast<uint8_t>(strtoul(value, nullptr, 0));
        return setField(fd, "upgflag_setstat", [st](UpgradeFlag& r) {
            r.state = st;
            return static_cast<int>(st);
        });
    }
    }
    // Reached only for a Cmd value outside the switch.
    return ST_USAGE;
}

} // namespace

int main(int argc, char* argv[])
{
    upgLogInit();
    // Falls back to a fixed name when argv[0] is missing.
    const char* prog = (argc > 0 && argv[0] != nullptr) ? argv[0] : "upgflag_tool";

    const CmdEntry* entry = nullptr;
    if (argc >= 2) {
        for (const CmdEntry& e : kCommands) {
            if (strcmp(argv[1], e.word) == 0) {
                entry = &e;
                break;
            }
        }
    }
    // An unknown word or a missing value shows usage before the device is opened.
    if (entry == nullptr || (entry->takesValue && argc < 3)) {
        usage(prog);
        return ST_USAGE;
    }

    // One descriptor serves the read and the write of a whole command.
    int fd = open(UPG_FLAG_MTD_DEV, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOGE("open %s fail!!!\n", UPG_FLAG_MTD_DEV);
        return ST_USAGE;
    }
    // Commands without a value receive null, and only setters read value.
    int status = run(fd, entry->cmd, entry->takesValue ? argv[2] : nullptr);
    close(fd);
    return status;
}
