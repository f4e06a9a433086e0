// Serial frames and the line set-up, without a board.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "McuFrame.h"

namespace {

// One read on a non-blocking descriptor; an empty pipe makes read return -1, so the size is
// clamped to 0 and the result is an empty vector.
std::vector<uint8_t> drain(int fd)
{
    std::vector<uint8_t> out(1024);
    ssize_t n = read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(McuFrame, SendBuildsOneFrame)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    const uint8_t size[5] = {0x00, 0x20, 0x4e, 0x00, 0x00};
    // The expected frame is 0x01 from the first argument, command 0x5411 high byte first, a length
    // of payload plus one (5 + 1 = 6), a zero byte, then the five payload bytes.
    ASSERT_TRUE(send_frame_data(p[1], 1, MCU_CMD_FILE_SIZE, 5, size));
    EXPECT_EQ(drain(p[0]), (std::vector<uint8_t>{0x01, 0x54, 0x11, 0x06, 0x00, 0x00, 0x20, 0x4e, 0x00, 0x00}));

    // The largest payload fills the 256-byte frame exactly; one more byte
    // does not fit and nothing is written.
    std::vector<uint8_t> big(MCU_PAYLOAD_MAX, 0xAB);
    ASSERT_TRUE(send_frame_data(p[1], 1, MCU_CMD_DATA, static_cast<uint8_t>(big.size()), big.data()));
    std::vector<uint8_t> got = drain(p[0]);
    // 256 bytes is 4 header bytes, the zero byte and MCU_PAYLOAD_MAX payload bytes, so the length
    // byte holds MCU_PAYLOAD_MAX + 1.
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[3], MCU_PAYLOAD_MAX + 1);
    EXPECT_EQ(got[255], 0xAB);
    big.push_back(0xAB);
    // The size still fits the uint8_t argument, but the frame would need 257 bytes, so it is
    // refused whole.
    EXPECT_FALSE(send_frame_data(p[1], 1, MCU_CMD_DATA, static_cast<uint8_t>(big.size()), big.data()));
    EXPECT_TRUE(drain(p[0]).empty());

    // Payload-free frame: length byte 1.
    ASSERT_TRUE(send_frame_data(p[1], 1, 0x5413, 0, nullptr));
    EXPECT_EQ(drain(p[0]), (std::vector<uint8_t>{0x01, 0x54, 0x13, 0x01, 0x00}));
    close(p[0]);
    // With the read end closed, write fails with EPIPE instead of killing the process.
    EXPECT_FALSE(send_frame_data(p[1], 1, MCU_CMD_UPD_CTRL, 0, nullptr));  // EPIPE (SIGPIPE ignored below)
    close(p[1]);
}

TEST(McuFrame, ReceiveIsOneBoundedRead)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    std::vector<uint8_t> junk(400, 0x55);
    ASSERT_EQ(write(p[1], junk.data(), junk.size()), 400);
    std::vector<uint8_t> buf(512, 0);
    // 400 bytes are queued but at most 256 are read even when 4000 are asked; buf has 512 bytes,
    // so a zero at index 256 shows nothing was written past the frame.
    EXPECT_EQ(recv_frame_data(p[0], reinterpret_cast<frame_data*>(buf.data()), 4000), 256);
    EXPECT_EQ(buf[256], 0);  // nothing beyond the frame buffer
    EXPECT_EQ(recv_frame_data(p[0], reinterpret_cast<frame_data*>(buf.data()), 100), 100);
    // Of the 144 bytes left, 100 went in the last read and these 44 now; the empty pipe then gives
    // -1.
    EXPECT_EQ(recv_frame_data(p[0], reinterpret_cast<frame_data*>(buf.data()), 256), 44);
    EXPECT_EQ(recv_frame_data(p[0], reinterpret_cast<frame_data*>(buf.data()), 256), -1);
    close(p[0]);
    close(p[1]);
}

TEST(McuFrame, SetOptConfiguresRawLine)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct Case {
        int speed, bits;
        char parity;
        int stop;
        speed_t rate;
        tcflag_t set, clear;
        tcflag_t iset;
    } cases[] = {
        {115200, 8, 'N', 1, B115200, CS8 | CREAD | CLOCAL, PARENB | CSTOPB, 0},
        // A pty keeps no parity bits in c_cflag; the input checks show the
        // parity choice.
        {4800, 7, 'E', 2, B4800, CS7 | CSTOPB, 0, INPCK | ISTRIP},
        {2400, 8, 'O', 1, B2400, CS8, CSTOPB, INPCK | ISTRIP},
        {460800, 8, 'N', 1, B460800, CS8, PARENB, 0},
        {1234, 8, 'N', 1, B9600, CS8, PARENB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        // Unlisted speeds such as 1234 end up at B9600, as the last case expects.
        ASSERT_EQ(set_opt(slave, c.speed, c.bits, c.parity, c.stop), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.rate);
        EXPECT_EQ(cfgetispeed(&t), c.rate);
        EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | PARODD | CSTOPB) & c.set, c.set);
        EXPECT_EQ(t.c_cflag & c.clear, 0u);
        EXPECT_EQ(t.c_iflag & (INPCK | ISTRIP), c.iset);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    // Pending input is dropped when the line is set up.
    ASSERT_EQ(write(master, "xyz", 3), 3);
    // Gives the pty time to pass the bytes to the slave side, so set_opt has pending input to
    // drop.
    usleep(20000);
    ASSERT_EQ(set_opt(slave, 115200, 8, 'N', 1), 0);
    char c;
    EXPECT_EQ(read(slave, &c, 1), 0);  // VMIN 0, VTIME 0: nothing there
    close(master);
    close(slave);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe has no terminal attributes, so set_opt reports -1.
    EXPECT_EQ(set_opt(p[0], 115200, 8, 'N', 1), -1);  // not a terminal
    close(p[0]);
    close(p[1]);
}

} // namespace

int main(int argc, char** argv)
{
    // Needed by the EPIPE check in SendBuildsOneFrame.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
