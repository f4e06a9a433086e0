// recovery_updater on a board whose first flash erase fails: the recovery
// module is written, but the flag that would ask for the rest cannot be.
#include <gtest/gtest.h>

#include "RecoveryOnly.h"

using namespace boardrun;

TEST(RecoveryFlagFail, UnwrittenFlagIsNoSuccessAndNoReset)
{
    RawModule rec;

    Result r = installRecoveryOnly("rec_flagfail_pkg", &rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" #### Update recovery complete(success)!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### recovery written, but the upgrade flag could not be set\n"), std::string::npos);
    EXPECT_EQ(r.out.find("update success"), std::string::npos);
    EXPECT_EQ(readAt("/dev/mmcblk0p9", 0, rec.data.size()), rec.data);
    EXPECT_EQ(run(tool("upgflag_tool") + " getflg").out, "0x0\n");
    usleep(300000);
    EXPECT_TRUE(rprocFrames().empty()) << "no reset without the request stored";
}
