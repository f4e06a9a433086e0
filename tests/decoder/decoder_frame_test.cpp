// rpmsg messages to and from the decoder, without a board.  A seqpacket
// socket pair keeps message boundaries as the rpmsg device does.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "DecoderFrame.h"

namespace {

// Each test gets a fresh socket pair: host is the end handed to the library, and peer is where the
// test plays the decoder.
class Pair : public testing::Test {
protected:
    int host = -1, peer = -1;
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        host = sv[0];
        peer = sv[1];
    }
    void TearDown() override
    {
        if (host >= 0)
            close(host);
        if (peer >= 0)
            close(peer);
    }
    // put asserts that one write sends the whole message; on a seqpacket socket it then arrives as
    // a single read on the other end.
    void put(std::vector<uint8_t> m) { ASSERT_EQ(write(peer, m.data(), m.size()), static_cast<ssize_t>(m.size())); }
    // get returns exactly one message, or an empty vector when read fails or returns zero, so a
    // missing reply shows up as a mismatch rather than a crash.
    std::vector<uint8_t> get()
    {
        std::vector<uint8_t> m(1024);
        ssize_t n = read(peer, m.data(), m.size());
        m.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return m;
    }
};

TEST_F(Pair, SendBuildsTagLengthAndInnerFrame)
{
    const uint8_t size[4] = {0xa0, 0x86, 0x01, 0x00};
    // The length byte counts what follows tag and length: this 11-byte message carries 9, and the
    // full 256-byte message below carries 254.
    ASSERT_TRUE(rpmsg_send_frame_rawdata(host, 0, DEC_CMD_FILE_SIZE, 4, size));
    EXPECT_EQ(get(), (std::vector<uint8_t>{0x00, 0x09, 0x00, 0x5a, 0x02, 0x04, 0x00, 0xa0, 0x86, 0x01, 0x00}));

    std::vector<uint8_t> big(DEC_PAYLOAD_MAX, 0x11);
    ASSERT_TRUE(rpmsg_send_frame_rawdata(host, 0, DEC_CMD_DATA, static_cast<uint8_t>(big.size()), big.data()));
    std::vector<uint8_t> m = get();
    ASSERT_EQ(m.size(), 256u);
    EXPECT_EQ(m[1], 254);
    EXPECT_EQ(m[5], DEC_PAYLOAD_MAX);
    big.push_back(0x11);
    EXPECT_FALSE(rpmsg_send_frame_rawdata(host, 0, DEC_CMD_DATA, static_cast<uint8_t>(big.size()), big.data()));
}

TEST_F(Pair, ReceiveSkipsNonZeroTags)
{
    // The messages tagged 1 and 0x7f are read and dropped; only the tag-0 one is returned, its
    // size 6 being its 8 bytes less tag and length.
    put({0x01, 0x0d, 0x01, 0xa5, 0x02, 0x08, 0x00, 0x40, 0, 0, 0, 0x80, 0, 0, 0});
    put({0x7f, 0x06, 0x01, 0xa5, 0x01, 0x01, 0x00, 0x09});
    put({0x00, 0x06, 0x01, 0xa5, 0x01, 0x01, 0x00, 0x03});
    rpmsg_frame_t f;
    memset(&f, 0, sizeof(f));
    ASSERT_EQ(rpmsg_recv_frame_rawdata(host, &f, 256), 6);
    EXPECT_EQ(decFrameCmd(f), DEC_CMD_UPD_STATUS);
    EXPECT_EQ(f.payload[0], 3);
}

// L is the peer's word: never more than what arrived is copied or reported.
TEST_F(Pair, ReceiveBoundsTheInnerLength)
{
    // The length byte claims 255 but only 6 bytes follow: the result is 6 and the filler at dst[6]
    // stays untouched.
    put({0x00, 0xff, 0x01, 0xa5, 0x01, 0x01, 0x00, 0x03});
    std::vector<uint8_t> dst(sizeof(rpmsg_frame_t) + 16, 0xee);
    EXPECT_EQ(rpmsg_recv_frame_rawdata(host, reinterpret_cast<rpmsg_frame_t*>(dst.data()), 256), 6);
    EXPECT_EQ(dst[6], 0xee);

    put({0x00});  // no length byte at all
    EXPECT_EQ(rpmsg_recv_frame_rawdata(host, reinterpret_cast<rpmsg_frame_t*>(dst.data()), 256), 0);
}

// Only tagged messages and then silence: the reader gives up instead of
// blocking for ever.
TEST_F(Pair, ReceiveGivesUpAfterTaggedMessagesAlone)
{
    put({0x05, 0x06, 0x01, 0xa5, 0x01, 0x01, 0x00, 0x03});
    rpmsg_frame_t f;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rpmsg_recv_frame_rawdata(host, &f, 256), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The bounds only check that the reader waits about a second before returning 0, neither
    // returning at once nor waiting indefinitely.
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.0);
}

TEST_F(Pair, ReceiveReportsReadFailure)
{
    rpmsg_frame_t f;
    testing::internal::CaptureStdout();
    // A write-only descriptor makes read fail with EBADF, whose text the error line has to carry.
    int fd = open("/dev/null", O_WRONLY);
    int r = rpmsg_recv_frame_rawdata(fd, &f, 256);
    close(fd);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(r, 0);
    EXPECT_NE(out.find("rpmsg_recv_frame_rawdata read error(-1:Bad file descriptor)!\n"), std::string::npos) << out;
}

} // namespace
