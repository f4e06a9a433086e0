// Prints the C++ side of what sim/hostlib also defines: the flag record's
// layout and constants, a fresh and a filled record, and the unit's device
// map.  test_hostlib.py compares the two.
#include <cstdio>

#include "RemoteProc.h"
#include "UnitDevices.h"
#include "UpgradeFlag.h"

namespace {

void hex(const char* name, const UpgradeFlag& rec)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&rec);
    printf("record %s ", name);
    for (size_t i = 0; i < sizeof(rec); ++i)
        printf("%02x", p[i]);
    printf("\n");
}

const char* kindName(PlanTarget kind)
{
    switch (kind) {
    case PlanTarget::Mtd: return "mtd";
    case PlanTarget::Block: return "block";
    case PlanTarget::CharDev: return "char";
    case PlanTarget::None: break;
    }
    return "none";
}

}  // namespace

#define FIELD(f) printf("field %s %zu %zu\n", #f, offsetof(UpgradeFlag, f), sizeof(UpgradeFlag::f))

int main()
{
    printf("const MAGIC %u\nconst OFFSET %u\nconst ERASE_LEN %u\nconst SIZE %zu\n", UPG_FLAG_MAGIC,
           UPG_FLAG_MTD_OFFSET, UPG_FLAG_ERASE_LEN, sizeof(UpgradeFlag));
    printf("const FLAG_USB %u\nconst FLAG_OTA %u\nconst FLAG_ROOTFS_SYNC %u\n", UPG_FLAG_USB, UPG_FLAG_OTA,
           UPG_FLAG_ROOTFS_SYNC);
    printf("const STATE_FAILED %u\nconst STATE_CONTINUE %u\nconst STATE_UNSET %u\n", UPG_STATE_FAILED,
           UPG_STATE_CONTINUE, UPG_STATE_UNSET);
    FIELD(magic);
    FIELD(flag);
    FIELD(upgFile);
    FIELD(state);
    FIELD(slot);
    FIELD(pkgMd5);
    FIELD(pad0);
    FIELD(updBit);
    FIELD(resBit);
    FIELD(lastVersion);
    FIELD(securityVersion);
    FIELD(reserved);

    UpgradeFlag rec;
    upgFlagFresh(&rec);
    hex("fresh", rec);
    // Every field away from its fresh value, the texts one byte short of full.
    rec.flag = UPG_FLAG_OTA;
    memset(rec.upgFile, 'p', sizeof(rec.upgFile) - 1);
    rec.state = UPG_STATE_CONTINUE;
    rec.slot = 'b';
    for (unsigned i = 0; i < sizeof(rec.pkgMd5); ++i)
        rec.pkgMd5[i] = static_cast<uint8_t>(0xf0 + i);
    rec.updBit = 0x8000000000000015ull;
    rec.resBit = 0x0102030405060708ull;
    memset(rec.lastVersion, 'v', sizeof(rec.lastVersion) - 1);
    hex("filled", rec);

    for (const PlanDevice& d : kUnitDevices)
        printf("device %s %s %llu %u\n", d.path, kindName(d.kind), static_cast<unsigned long long>(d.size),
               d.eraseSize);
    printf("rproc %s\n", RPROC_CTRL_DEV);
    return 0;
}
