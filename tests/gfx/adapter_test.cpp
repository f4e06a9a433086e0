// Platform adapter: hooks, FIFO, timers, time and the BMP writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gfx_hooks.h"

using Adapter = GfxHooks;

// Waits (bounded) until pred holds; generous so a loaded machine cannot flake.
template <typename Pred> static bool wait_for(Pred pred, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(Adapter, HooksForwardAndFallBack)
{
    _assert("x/y", 7);
    log_out("to the hook\n");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].file, "x/y");
    EXPECT_EQ(reports()[0].line, 7);
    EXPECT_EQ(logged(), "to the hook\n");

    register_debug_function(nullptr, nullptr);
    _assert("x/y", 8);  // silent without a hook
    testing::internal::CaptureStdout();
    log_out("to stdout\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(logged(), "to the hook\n");
}

// Routed to the upgrade library's log: one prefixed line per text, reports
// carry the core's source and line.
TEST_F(Adapter, HooksRouteToTheLibraryLog)
{
    register_upg_log_hooks();
    testing::internal::CaptureStdout();
    log_out("Support 16 bits, 32 bits color only!");
    log_out("Warning: fifo full\n");
    _assert("core/display", 21);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[INFO][uicore:0] Support 16 bits, 32 bits color only!\n"
              "[WARNING][uicore:0] Warning: fifo full\n"
              "[WARNING][core/display:21] graphics core misuse reported\n");
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(logged(), "");
}

TEST_F(Adapter, FifoRejectsWritesThatDoNotFitWhole)
{
    c_fifo fifo;
    std::vector<unsigned char> data(1023);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(fifo.write(data.data(), 1020), 1020);
    EXPECT_EQ(fifo.write(data.data() + 1020, 4), 0);
    EXPECT_EQ(logged(), "Warning: fifo full\n");
    EXPECT_EQ(fifo.write(data.data() + 1020, 3), 3);
    EXPECT_EQ(fifo.write(data.data(), 1), 0);

    // Nothing of a rejected write leaked in: the ring holds exactly the data.
    std::vector<unsigned char> out(1023);
    ASSERT_EQ(fifo.read(out.data(), 1023), 1023);
    EXPECT_EQ(out, data);

    // After wrapping round the ring still carries bytes in order.
    const unsigned char more[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(fifo.write(more, 5), 5);
    unsigned char got[5] = {};
    ASSERT_EQ(fifo.read(got, 5), 5);
    EXPECT_EQ(0, memcmp(more, got, 5));
}

TEST_F(Adapter, FifoReadWaitsForAllBytes)
{
    c_fifo fifo;
    unsigned char got[5] = {};
    std::atomic<int> result{-1};
    std::thread reader([&] { result = fifo.read(got, 5); });
    const unsigned char a[2] = {'a', 'b'};
    const unsigned char b[3] = {'c', 'd', 'e'};
    ASSERT_EQ(fifo.write(a, 2), 2);
    // The reader cannot finish with two of five bytes, however long it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1);
    ASSERT_EQ(fifo.write(b, 3), 3);
    reader.join();
    EXPECT_EQ(result.load(), 5);
    EXPECT_EQ(0, memcmp(got, "abcde", 5));
}

static std::atomic<int> s_every_tick{0};
static std::atomic<int> s_every_second_tick{0};
static std::atomic<int> s_too_short{0};
static std::atomic<int> s_filler{0};

// One test for the process-wide table: intervals, then its capacity.
TEST_F(Adapter, SoftwareTimerIntervalsAndTableSize)
{
    register_timer(49, [](void*, void*) { s_too_short++; });
    register_timer(100, [](void*, void*) { s_every_second_tick++; });
    register_timer(50, [](void*, void*) { s_every_tick++; });
    register_timer(100, nullptr);
    ASSERT_TRUE(wait_for([] { return s_every_tick.load() >= 20; }));
    const int ticks = s_every_tick.load();
    const int halves = s_every_second_tick.load();
    EXPECT_EQ(s_too_short.load(), 0);
    // Both run on the same tick thread: one fires on every second tick.
    EXPECT_GE(halves, ticks / 2 - 2);
    EXPECT_LE(halves, ticks / 2 + 2);
    EXPECT_TRUE(reports().empty());

    // Two slots are taken; eight more fit, the ninth finds the table full.
    for (int i = 0; i < 8; i++)
        register_timer(60000, [](void*, void*) { s_filler++; });
    EXPECT_TRUE(reports().empty());
    register_timer(60000, [](void*, void*) { s_filler++; });
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].file, "core/adapter/api_linux");
    EXPECT_EQ(reports()[0].line, 132);
}

static std::atomic<int> s_expired{0};
static std::atomic<unsigned long> s_expire_thread{0};

TEST_F(Adapter, RealTimerCallsOnItsOwnThread)
{
    start_real_timer(nullptr);  // ignored
    start_real_timer([](void* arg) {
        if (arg == nullptr)
            s_expired++;
        s_expire_thread = get_cur_thread_id();
    });
    ASSERT_TRUE(wait_for([] { return s_expired.load() >= 3; }));
    EXPECT_NE(s_expire_thread.load(), get_cur_thread_id());
    EXPECT_TRUE(reports().empty());
    // The ticks come without a signal: SIGALRM is still the program's.
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);

    // A second start replaces the function called; the first is called no more.
    static std::atomic<int> s_second{0};
    start_real_timer([](void*) { s_second++; });
    ASSERT_TRUE(wait_for([] { return s_second.load() >= 1; }));
    const int first = s_expired.load();
    ASSERT_TRUE(wait_for([] { return s_second.load() >= 4; }));
    EXPECT_EQ(s_expired.load(), first);
}

TEST(AdapterTime, BreaksSecondsIntoLocalTime)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    // 2021-03-04 05:06:07 UTC
    T_TIME t = second_to_day(1614834367);
    EXPECT_EQ(t.year, 2021);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 4);
    EXPECT_EQ(t.date, 0);
    EXPECT_EQ(t.hour, 5);
    EXPECT_EQ(t.minute, 6);
    EXPECT_EQ(t.second, 7);
    const int64_t now = get_time_in_second();
    EXPECT_GT(now, 1614834367);
    EXPECT_GE(get_time().year, 2021);
}

static std::vector<unsigned char> read_file(const char* path)
{
    std::vector<unsigned char> bytes;
    FILE* fp = fopen(path, "rb");
    if (!fp)
        return bytes;
    int c;
    while ((c = fgetc(fp)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    fclose(fp);
    return bytes;
}

static uint32_t le32(const std::vector<unsigned char>& b, size_t off)
{
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

static uint16_t le16(const std::vector<unsigned char>& b, size_t off)
{
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

TEST(AdapterBmp, WritesBitFieldHeaderAndRowsBottomUp)
{
    char path[] = "/tmp/gfx_bmp_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // 3 x 2, top row first: 6 bytes a row, padded to 8 in the file.
    const uint16_t pixels[6] = {0x0001, 0x0002, 0x0003, 0xF800, 0x07E0, 0x001F};
    ASSERT_EQ(build_bmp(path, 3, 2, reinterpret_cast<const unsigned char*>(pixels)), 0);
    std::vector<unsigned char> b = read_file(path);
    ASSERT_EQ(b.size(), 66u + 16u);

    struct Field {
        size_t off;
        int size;
        uint32_t value;
    };
    const Field fields[] = {
        {0, 2, 0x4D42}, {2, 4, 82}, {6, 2, 0}, {8, 2, 0}, {10, 4, 66}, {14, 4, 40}, {18, 4, 3},
        {22, 4, 2}, {26, 2, 1}, {28, 2, 16}, {30, 4, 3}, {34, 4, 16}, {38, 4, 0}, {42, 4, 0},
        {46, 4, 0}, {50, 4, 0}, {54, 4, 0xF800}, {58, 4, 0x07E0}, {62, 4, 0x001F},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.size == 2 ? le16(b, f.off) : le32(b, f.off), f.value) << "offset " << f.off;
    // The image's second row comes first; each row ends in two zero bytes.
    const uint16_t expect[8] = {0xF800, 0x07E0, 0x001F, 0, 0x0001, 0x0002, 0x0003, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(le16(b, 66 + 2 * i), expect[i]) << "word " << i;

    // An even width needs no padding: header and pixels only, as ever.
    const uint16_t even[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    ASSERT_EQ(build_bmp(path, 2, 2, reinterpret_cast<const unsigned char*>(even)), 0);
    b = read_file(path);
    unlink(path);
    ASSERT_EQ(b.size(), 66u + 8u);
    EXPECT_EQ(le32(b, 2), 74u);
    EXPECT_EQ(le32(b, 34), 8u);
    const uint16_t even_expect[4] = {0x3333, 0x4444, 0x1111, 0x2222};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(le16(b, 66 + 2 * i), even_expect[i]) << "pixel " << i;

    EXPECT_EQ(build_bmp("/nonexistent-dir/x.bmp", 3, 2, reinterpret_cast<const unsigned char*>(pixels)), -1);
    EXPECT_EQ(build_bmp(path, 3, 2, nullptr), -1);
}
