// Runs one flag operation of the library in the current process, so a test
// can exercise it on a board with any options (faults, erased flash).
// Prints what was read, "result=<0|1>" and "fds_leaked=<n>" (descriptors
// left open by the operation); exits 0 when the operation succeeded, 1 when
// it failed, 2 on bad usage.
#include "RecoveryUpgrade.h"
#include "TestUtil.h"
#include "UpgLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    upgLogInit();
    if (argc < 2)
        return 2;
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    const char* op = argv[1];
    bool ok = false;
    int fdsBefore = testutil::openFdCount();
    if (strcmp(op, "get") == 0) {
        UpgradeFlag f{};
        ok = upg->getUpgFlag(&f);
        printf("magic=0x%x flag=0x%x state=0x%x slot=0x%x\n", f.magic, f.flag, f.state,
               static_cast<unsigned char>(f.slot));
    } else if (strcmp(op, "set") == 0 && argc >= 3) {
        UpgradeFlag f{};
        f.magic = UPG_FLAG_MAGIC;
        f.flag = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
        f.state = UPG_STATE_SUCCESS;
        f.slot = 'b';
        ok = upg->setUpgFlag(f);
    } else if (strcmp(op, "clear") == 0) {
        ok = upg->clearUpgFlag();
    } else if (strcmp(op, "setstate") == 0 && argc >= 3) {
        ok = upg->setUpgCompState(static_cast<uint8_t>(strtoul(argv[2], nullptr, 0)));
    } else if (strcmp(op, "getstate") == 0) {
        unsigned char st = 0;
        ok = upg->getUpgCompState(&st);
        printf("state=0x%x\n", st);
    } else {
        return 2;
    }
    printf("result=%d\n", ok ? 1 : 0);
    printf("fds_leaked=%d\n", testutil::openFdCount() - fdsBefore);
    return ok ? 0 : 1;
}
