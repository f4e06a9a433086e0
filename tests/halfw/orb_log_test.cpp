/*
 * Checks what orb_log writes to stderr: one line per call, starting with a timestamp and the
 * level's name. The call's return value must equal the bytes written, and errno must be left as it
 * was.
 */
#include "StderrCapture.h"

#include <orb_log.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

namespace {

const std::string kStamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";

TEST(OrbLog, OneStampedLinePerCallWithLevelName)
{
    struct Case {
        int level;
        const char* name;
    } cases[] = {{0, "FATAL"}, {1, "ERROR"}, {2, "WARN"}, {3, "INFO"}, {4, "DEBUG"}, {7, "L7"}, {-1, "L-1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        StderrCapture cap;
        errno = EIO;
        int n = orb_log(c.level, "(%u|0x%08lX) %s %3d\r\n", 12u, 0xABCUL, "text", 5);
        EXPECT_EQ(errno, EIO);  // callers print errno after logging
        std::string out = cap.take();
        EXPECT_EQ(n, static_cast<int>(out.size()));
        // The trailing \r\n comes out as \n alone, and %3d pads 5 to "  5".
        EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + c.name + " \\(12\\|0x00000ABC\\) text   5\n"))) << out;
    }
}

TEST(OrbLog, OverlongMessageIsCutToOneLine)
{
    std::string big(5000, 'x');
    StderrCapture cap;
    orb_log(2, "%s", big.c_str());
    std::string out = cap.take();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(kStamp + "WARN (x+)\\.\\.\\.\n"))) << out.substr(0, 100);
    // The x's plus the "..." fill ORB_LOG_LINE_MAX exactly.
    EXPECT_EQ(m[1].length() + 3, static_cast<size_t>(ORB_LOG_LINE_MAX));
}

}  // namespace
