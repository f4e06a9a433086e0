// Linux side of the platform services: hooks, timers, time, threads, BMP.
#include "core/api.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

// Passed to the assert hook as the file name of the reports below.
static const char* const s_source = "core/adapter/api_linux";
// Fixed report lines of this module, kept stable for whoever reads the hooks.
static const int LINE_TIMER_TABLE_FULL = 132;
static const int LINE_TIMER_READ_FAILED = 153;

// Atomics let a thread register hooks while timer threads call them. Each use loads the hook once,
// so the null check and the call see the same pointer.
static std::atomic<ASSERT_FUNC> do_assert{nullptr};
static std::atomic<LOG_FUNC> do_log_out{nullptr};

// Either hook may be null. A null assert hook makes _assert do nothing, and a null log hook sends
// log_out to stdout.
void register_debug_function(ASSERT_FUNC my_assert, LOG_FUNC my_log_out)
{
    do_assert = my_assert;
    do_log_out = my_log_out;
}

void _assert(const char* file, int line)
{
    ASSERT_FUNC hook = do_assert;
    if (hook)
        hook(file, line);
}

void log_out(const char* text)
{
    // A null text is ignored. Otherwise the text goes to the hook when one is set, or to stdout,
    // which is flushed at once.
    if (!text)
        return;
    LOG_FUNC hook = do_log_out;
    if (hook) {
        hook(text);
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
}

// ---- software timers ------------------------------------------------------

struct _timer_info {
    // state is 0 for a free slot and 1 for a slot in use. interval is in ticks, and elapse counts
    // ticks since the last firing.
    int state;
    int interval;
    int elapse;
    TIMER_PROC timer_proc;
};

struct _timer_manage {
    _timer_info timer_info[TIMER_MAX];
};

static _timer_manage timer_manage;
// The table is filled by callers while the timer thread walks it.
static pthread_mutex_t s_timer_lock = PTHREAD_MUTEX_INITIALIZER;
static bool s_timer_thread_started = false;

static void* timer_routine(void*)
{
    for (;;) {
        // The sleep does not count time spent in callbacks, so every period stretches by that
        // time.
        usleep(TIMER_TICK_MS * 1000);
        TIMER_PROC due[TIMER_MAX];
        int n_due = 0;
        pthread_mutex_lock(&s_timer_lock);
        for (int i = 0; i < TIMER_MAX; i++) {
            _timer_info& t = timer_manage.timer_info[i];
            if (t.state == 0)
                continue;
            // Example: interval 3 fires on every third tick, because elapse is reset to 0 each
            // time it reaches 3.
            if (++t.elapse >= t.interval) {
                t.elapse = 0;
                due[n_due++] = t.timer_proc;
            }
        }
        pthread_mutex_unlock(&s_timer_lock);
        // Callbacks run unlocked, so they may register further timers.
        for (int i = 0; i < n_due; i++)
            due[i](nullptr, nullptr);
    }
    return nullptr;
}

void register_timer(int milli_second, TIMER_PROC func)
{
    pthread_mutex_lock(&s_timer_lock);
    // When thread creation fails the flag stays false, so the next call tries again and clears the
    // table again, dropping timers registered in the meantime.
    if (!s_timer_thread_started) {
        memset(&timer_manage, 0, sizeof(timer_manage));
        unsigned long tid;
        if (create_thread(&tid, nullptr, timer_routine, nullptr) == 0)
            s_timer_thread_started = true;
        else
            log_out("register_timer: cannot start the timer thread\n");
    }
    // Whole ticks, rounded down. A request shorter than one tick, or with no function, is dropped
    // without a report.
    int interval = milli_second / TIMER_TICK_MS;
    if (interval < 1 || !func) {
        pthread_mutex_unlock(&s_timer_lock);
        return;
    }
    // The first free slot is taken. The same function registered twice runs twice per period.
    for (int i = 0; i < TIMER_MAX; i++) {
        _timer_info& t = timer_manage.timer_info[i];
        if (t.state == 1)
            continue;
        memset(&t, 0, sizeof(t));
        t.interval = interval;
        t.elapse = 0;
        t.timer_proc = func;
        t.state = 1;
        pthread_mutex_unlock(&s_timer_lock);
        return;
    }
    pthread_mutex_unlock(&s_timer_lock);
    // With every slot taken the timer is not added, and the assert hook receives this module's
    // name.
    _assert(s_source, LINE_TIMER_TABLE_FULL);
}

// ---- real-time timer ------------------------------------------------------

static std::atomic<EXPIRE_ROUTINE> s_expire_function{nullptr};
static pthread_mutex_t s_real_timer_lock = PTHREAD_MUTEX_INITIALIZER;
static bool s_real_timer_started = false;

// A timerfd hands its expirations to one thread as a count: no signal
// handler interrupts the program, and ticks that came while a call ran are
// not lost.
static void* real_timer_routine(void* arg)
{
    // The descriptor travels through the thread argument as a pointer-sized integer.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        uint64_t expirations = 0;
        ssize_t n = read(fd, &expirations, sizeof(expirations));
        if (n != static_cast<ssize_t>(sizeof(expirations))) {
            if (n < 0 && errno == EINTR)
                continue;
            // The thread then ends. s_real_timer_started stays true, so start_real_timer does not
            // start another.
            _assert(s_source, LINE_TIMER_READ_FAILED);
            // A descriptor that cannot be read will not recover.
            return nullptr;
        }
        // Example: when three periods passed during a slow callback, read returns 3 and the
        // function runs three times back to back.
        for (uint64_t i = 0; i < expirations; i++) {
            // Loaded anew for each call, so a function set later by start_real_timer takes over at
            // once.
            EXPIRE_ROUTINE fn = s_expire_function;
            if (fn)
                fn(nullptr);
        }
    }
    return nullptr;
}

void start_real_timer(EXPIRE_ROUTINE func)
{
    if (!func)
        return;
    // Stored before the thread starts, so its first expiration already finds a function. Later
    // calls only replace the function; the period stays one tick.
    s_expire_function = func;

    pthread_mutex_lock(&s_real_timer_lock);
    if (!s_real_timer_started) {
        // Tried again on the next call if any piece fails.
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        struct itimerspec period;
        memset(&period, 0, sizeof(period));
        // Only tv_nsec is set, so TIMER_TICK_MS must stay below 1000 for a valid period.
        period.it_value.tv_nsec = TIMER_TICK_MS * 1000000L;
        period.it_interval = period.it_value;
        unsigned long tid;
        if (fd >= 0 && timerfd_settime(fd, 0, &period, nullptr) == 0 &&
            create_thread(&tid, nullptr, real_timer_routine, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0) {
            s_real_timer_started = true;
        } else {
            if (fd >= 0)
                close(fd);
            log_out("start_real_timer: cannot start the timer thread\n");
        }
    }
    pthread_mutex_unlock(&s_real_timer_lock);
}

// ---- time and threads -----------------------------------------------------

int64_t get_time_in_second()
{
    return static_cast<int64_t>(time(nullptr));
}

// Local time. If conversion fails, every field is zero. date is always 0 and day is the day of the
// month.
static T_TIME to_t_time(time_t t)
{
    T_TIME ret;
    memset(&ret, 0, sizeof(ret));
    struct tm tm_v;
    if (!localtime_r(&t, &tm_v))
        return ret;
    ret.year = static_cast<uint16_t>(tm_v.tm_year + 1900);
    ret.month = static_cast<uint16_t>(tm_v.tm_mon + 1);
    ret.date = 0;
    ret.day = static_cast<uint16_t>(tm_v.tm_mday);
    ret.hour = static_cast<uint16_t>(tm_v.tm_hour);
    ret.minute = static_cast<uint16_t>(tm_v.tm_min);
    ret.second = static_cast<uint16_t>(tm_v.tm_sec);
    return ret;
}

T_TIME get_time()
{
    return to_t_time(time(nullptr));
}

T_TIME second_to_day(int64_t second)
{
    return to_t_time(static_cast<time_t>(second));
}

// Returns pthread_create's error number, or -1 without a routine. The id is the pthread_t
// converted to unsigned long, and attr may be null.
int create_thread(unsigned long* thread_id, void* attr, void* (*start_routine)(void*), void* arg)
{
    if (!start_routine)
        return -1;
    pthread_t tid;
    int rc = pthread_create(&tid, static_cast<const pthread_attr_t*>(attr), start_routine, arg);
    if (rc != 0)
        return rc;
    if (thread_id)
        *thread_id = static_cast<unsigned long>(tid);
    return 0;
}

// Example: 1500 ms becomes 1 s and 500000000 ns. After a signal the remaining time is slept again.
void thread_sleep(unsigned int milli_seconds)
{
    struct timespec ts;
    ts.tv_sec = milli_seconds / 1000;
    ts.tv_nsec = static_cast<long>(milli_seconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned long get_cur_thread_id()
{
    return static_cast<unsigned long>(pthread_self());
}

// ---- BMP snapshot ---------------------------------------------------------

#pragma pack(push, 1)
struct BmpFileHeader {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};
struct BmpInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompress;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
    uint32_t biRedMask;
    uint32_t biGreenMask;
    uint32_t biBlueMask;
};
#pragma pack(pop)

// The file layout is little-endian; the structures are written as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BMP headers are written in host order");
static_assert(sizeof(BmpFileHeader) == 14, "BMP file header is 14 bytes");
static_assert(offsetof(BmpFileHeader, bfSize) == 2, "bfSize");
static_assert(offsetof(BmpFileHeader, bfReserved1) == 6, "bfReserved1");
static_assert(offsetof(BmpFileHeader, bfReserved2) == 8, "bfReserved2");
static_assert(offsetof(BmpFileHeader, bfOffBits) == 10, "bfOffBits");
static_assert(sizeof(BmpInfoHeader) == 52, "BMP information header with masks is 52 bytes");
static_assert(offsetof(BmpInfoHeader, biWidth) == 4, "biWidth");
static_assert(offsetof(BmpInfoHeader, biHeight) == 8, "biHeight");
static_assert(offsetof(BmpInfoHeader, biPlanes) == 12, "biPlanes");
static_assert(offsetof(BmpInfoHeader, biBitCount) == 14, "biBitCount");
static_assert(offsetof(BmpInfoHeader, biCompress) == 16, "biCompress");
static_assert(offsetof(BmpInfoHeader, biSizeImage) == 20, "biSizeImage");
static_assert(offsetof(BmpInfoHeader, biXPelsPerMeter) == 24, "biXPelsPerMeter");
static_assert(offsetof(BmpInfoHeader, biYPelsPerMeter) == 28, "biYPelsPerMeter");
static_assert(offsetof(BmpInfoHeader, biClrUsed) == 32, "biClrUsed");
static_assert(offsetof(BmpInfoHeader, biClrImportant) == 36, "biClrImportant");
static_assert(offsetof(BmpInfoHeader, biRedMask) == 40, "biRedMask");
static_assert(offsetof(BmpInfoHeader, biGreenMask) == 44, "biGreenMask");
static_assert(offsetof(BmpInfoHeader, biBlueMask) == 48, "biBlueMask");

// Writes a 16-bit RGB565 bitmap with bit masks (compression 3). data holds height rows of width *
// 2 bytes, top row first, and rows are written last row first because the height is positive.
// Example: width 3 gives 6-byte rows padded to 8; with height 2 the image is 16 bytes and the file
// 82 bytes.
int build_bmp(const char* filename, unsigned int width, unsigned int height, const unsigned char* data)
{
    const uint32_t header_bytes = sizeof(BmpFileHeader) + sizeof(BmpInfoHeader);
    if (!filename || !data || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return -1;
    // Each row of the file fills a multiple of 4 bytes (the format's rule);
    // readers refuse a file whose rows are not padded.
    const uint64_t row_bytes = static_cast<uint64_t>(width) * 2u;
    const uint64_t file_row_bytes = (row_bytes + 3u) & ~static_cast<uint64_t>(3u);
    uint64_t image_bytes = file_row_bytes * height;
    // bfSize holds only 32 bits, so a larger total is refused before anything is written.
    if (image_bytes + header_bytes > 0xFFFFFFFFull)
        return -1;

    BmpFileHeader fh;
    fh.bfType = 0x4D42;
    fh.bfSize = static_cast<uint32_t>(image_bytes + header_bytes);
    fh.bfReserved1 = 0;
    fh.bfReserved2 = 0;
    fh.bfOffBits = header_bytes;

    BmpInfoHeader ih;
    // biSize says 40: the three masks follow that header as the bit-field entries of compression
    // 3.
    ih.biSize = 40;
    ih.biWidth = static_cast<int32_t>(width);
    ih.biHeight = static_cast<int32_t>(height);
    ih.biPlanes = 1;
    ih.biBitCount = 16;
    ih.biCompress = 3;
    ih.biSizeImage = static_cast<uint32_t>(image_bytes);
    ih.biXPelsPerMeter = 0;
    ih.biYPelsPerMeter = 0;
    ih.biClrUsed = 0;
    ih.biClrImportant = 0;
    ih.biRedMask = 0xF800;
    ih.biGreenMask = 0x07E0;
    ih.biBlueMask = 0x001F;

    FILE* fp = fopen(filename, "wb");
    if (!fp)
        return -1;
    bool ok = fwrite(&fh, sizeof(fh), 1, fp) == 1 && fwrite(&ih, sizeof(ih), 1, fp) == 1;
    const size_t row = static_cast<size_t>(row_bytes);
    const size_t pad = static_cast<size_t>(file_row_bytes - row_bytes);
    static const unsigned char zeros[3] = {0, 0, 0};
    // Width 0 or height 0 writes the two headers only.
    for (unsigned int r = height; ok && r > 0 && row > 0; r--) {
        ok = fwrite(data + static_cast<size_t>(r - 1) * row, row, 1, fp) == 1;
        if (ok && pad > 0)
            ok = fwrite(zeros, pad, 1, fp) == 1;
    }
    // Buffered writes may fail only when flushed, so the close result counts too.
    if (fclose(fp) != 0)
        ok = false;
    return ok ? 0 : -1;
}
