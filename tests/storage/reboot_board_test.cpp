// systemReboot on the board: the remote-processor peer records the frame.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecoveryUpgrade.h"

namespace {

// Frame lines of the peer's record (remarks start with a letter).
std::vector<std::string> recordedFrames()
{
    std::vector<std::string> frames;
    const char* state = getenv("BOARDSIM_STATE");
    std::ifstream f(std::string(state ? state : "") + "/rproc_css0.log");
    static const std::regex frame("^[0-9A-Fa-f]{2}( [0-9A-Fa-f]{2})*$");
    std::string line;
    while (std::getline(f, line))
        if (std::regex_match(line, frame))
            frames.push_back(line);
    return frames;
}

TEST(RebootBoard, SendsExactlyTheResetFrame)
{
    ASSERT_TRUE(recordedFrames().empty());
    RecoveryUpgrade upg;
    testing::internal::CaptureStdout();
    upg.systemReboot();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing failed

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (recordedFrames().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more follows
    EXPECT_EQ(recordedFrames(), std::vector<std::string>{"54 05 00 59"});
}

} // namespace
