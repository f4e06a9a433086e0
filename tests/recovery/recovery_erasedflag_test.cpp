// recovery_updater on a board whose flag block is erased (a failed flag write
// leaves it so): the request it stores goes into the fresh record, not onto
// the erased bytes.
#include <gtest/gtest.h>

#include "RecoveryOnly.h"
#include "UpgradeFlag.h"

using namespace boardrun;

TEST(RecoveryErasedFlag, RequestIsStoredInTheFreshRecord)
{
    RawModule rec;
    ASSERT_EQ(readAt("/dev/mtd0", UPG_FLAG_MTD_OFFSET, 512), std::vector<uint8_t>(512, 0xFF));

    Result r = installRecoveryOnly("rec_erasedflag_pkg", &rec);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("] flag record without magic (0xffffffff): edited from the fresh record, slot 'a'\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readAt("/dev/mmcblk0p9", 0, rec.data.size()), rec.data);

    std::vector<uint8_t> got = readAt("/dev/mtd0", UPG_FLAG_MTD_OFFSET, 512);
    ASSERT_EQ(got.size(), 512u);
    UpgradeFlag f;
    memcpy(&f, got.data(), sizeof(f));
    EXPECT_EQ(f.magic, UPG_FLAG_MAGIC);
    EXPECT_EQ(f.flag, static_cast<uint32_t>(UPG_FLAG_USB));
    EXPECT_EQ(f.slot, 'a');
    EXPECT_EQ(f.upgFile[0], '\0');
    EXPECT_EQ(f.state, UPG_STATE_UNSET);
    EXPECT_EQ(f.updBit, 0u);
    EXPECT_EQ(f.resBit, 0u);
    // Everything else is the fresh record's zeros.
    std::vector<uint8_t> rest(got.begin() + 138, got.end());
    EXPECT_EQ(rest, std::vector<uint8_t>(rest.size(), 0));
    EXPECT_NE(waitFor(peerLog("rproc_css0"), "reset requested").find("reset requested"), std::string::npos);
}
