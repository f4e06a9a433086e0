// The remote-processor peer on /dev/rpmsg_css0 records every frame it gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a peer frame as 0x54, the command, the payload length and the payload, then a checksum
// byte that is the low 8 bits of the sum of every byte before it; frame(0x05, {}) gives 54 05 00
// 59.
std::vector<uint8_t> frame(uint8_t cmd, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f;
    f.push_back(0x54);
    f.push_back(cmd);
    f.push_back(static_cast<uint8_t>(payload.size()));
    uint8_t sum = static_cast<uint8_t>(0x54 + cmd + payload.size());
    for (auto b : payload) {
        f.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    f.push_back(sum);
    return f;
}

std::string hex(const std::vector<uint8_t>& f)
{
    std::string s;
    char b[4];
    for (auto v : f) {
        // Writes two lowercase hex digits per byte, with a space before each byte except the
        // first, which is the form the log lines are compared against.
        snprintf(b, sizeof b, s.empty() ? "%02x" : " %02x", v);
        s += b;
    }
    return s;
}

// Each frame in its own open/write/close, as the unit's programs send them.
void send(const std::vector<uint8_t>& f)
{
    int fd = open("/dev/rpmsg_css0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    close(fd);
}

// Polls about every 10 ms, up to 300 times, and returns the last read even if it has fewer than n
// lines, so callers check the size.
std::vector<std::string> waitForLines(size_t n)
{
    std::string path = std::string(getenv("BOARDSIM_STATE")) + "/rproc_css0.log";
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && lines.size() < n; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The whole log is read again on each pass, so the previous read is dropped first.
        lines.clear();
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    return lines;
}

TEST(RprocPeer, RecordsFramesUntouchedAndRecognisesTheReset)
{
    // Payloads with bytes a cooked tty would eat or translate.
    auto status = frame(0x08, {0x01});
    auto result = frame(0x11, {0x0d});
    auto ctrl = frame(0x11, {0x03});
    auto reset = std::vector<uint8_t>{0x54, 0x05, 0x00, 0x59};
    ASSERT_EQ(frame(0x05, {}), reset);
    for (const auto& f : {status, result, ctrl, reset})
        send(f);

    // The boot line comes first, then one line per frame, then the note the reset frame adds.
    auto lines = waitForLines(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "boot " + std::string(getenv("BOARDSIM_BOOT")));
    EXPECT_EQ(lines[1], hex(status));
    EXPECT_EQ(lines[2], hex(result));
    EXPECT_EQ(lines[3], hex(ctrl));
    EXPECT_EQ(lines[4], "54 05 00 59");
    EXPECT_EQ(lines[5], "reset requested");
}

TEST(RprocPeer, FlagsABadChecksum)
{
    // The correct checksum here would be 0x54+0x08+0x01+0x00 = 0x5d, so the final 0x00 is wrong.
    send({0x54, 0x08, 0x01, 0x00, 0x00});
    auto lines = waitForLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "54 08 01 00 00");
    EXPECT_EQ(lines[2], "bad checksum");
}

}  // namespace
