// recovery_updater on a board whose first flash erase fails: the recovery
// module is written, but the flag that would ask for the rest cannot be.
#include <gtest/gtest.h>

#include "BoardRunUtil.h"
#include "RawPkg.h"

using namespace boardrun;

TEST(RecoveryFlagFail, UnwrittenFlagIsNoSuccessAndNoReset)
{
    std::string pkg = hostTempFile("rec_flagfail_pkg");
    RawModule rec;
    rec.name = "recovery";
    rec.data = bytes(8192, 1);
    rec.pathA = rec.pathB = "/dev/mmcblk0p9";
    ASSERT_TRUE(writeAt(pkg, 0, rawPackage(RawHeader(), {rec}), true));

    Result r = run(tool("recovery_updater") + " " + pkg);
    unlink(pkg.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" #### Update recovery complete(success)!\n"), std::string::npos);
    EXPECT_NE(r.out.find(" #### recovery written, but the upgrade flag could not be set\n"), std::string::npos);
    EXPECT_EQ(r.out.find("update success"), std::string::npos);
    EXPECT_EQ(readAt("/dev/mmcblk0p9", 0, rec.data.size()), rec.data);
    EXPECT_EQ(run(tool("upgflag_tool") + " getflg").out, "0x0\n");
    usleep(300000);
    EXPECT_TRUE(rprocFrames().empty()) << "no reset without the request stored";
}
