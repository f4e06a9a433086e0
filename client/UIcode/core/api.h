// Platform services under the graphics core: assertion and log hooks, the
// two timer services, a byte FIFO, time and thread helpers and the BMP
// writer behind display snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

typedef void (*ASSERT_FUNC)(const char* file, int line);
typedef void (*LOG_FUNC)(const char* text);

// Either hook may be null; an unset assertion hook makes reports silent and an
// unset log hook sends log text to standard output.
void register_debug_function(ASSERT_FUNC my_assert, LOG_FUNC my_log_out);
void _assert(const char* file, int line);
void log_out(const char* text);
// Installs hooks that send both to the upgrade library's log (UpgLog.h):
// texts at INFO ("Warning..." at WARNING), reports at WARNING.
void register_upg_log_hooks();

// Software timers: a table of 10, served every 50 ms by one thread.
typedef void (*TIMER_PROC)(void* timer, void* arg);
enum { TIMER_TICK_MS = 50, TIMER_MAX = 10 };
void register_timer(int milli_second, TIMER_PROC func);

// Real-time timer: a timerfd expiring every 50 ms, read by one thread that
// calls func once per expiration.  No signal is used.
typedef void (*EXPIRE_ROUTINE)(void* arg);
void start_real_timer(EXPIRE_ROUTINE func);

struct _T_TIME {
    uint16_t year;
    uint16_t month;
    uint16_t date;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
};
typedef struct _T_TIME T_TIME;

int64_t get_time_in_second();
T_TIME get_time();
T_TIME second_to_day(int64_t second);

int create_thread(unsigned long* thread_id, void* attr, void* (*start_routine)(void*), void* arg);
void thread_sleep(unsigned int milli_seconds);
unsigned long get_cur_thread_id();

// Writes width x height RGB565 pixels (top row first in data) as a 16-bit
// bit-field BMP. Returns 0, or -1 when the file cannot be written.
int build_bmp(const char* filename, unsigned int width, unsigned int height, const unsigned char* data);

// A byte ring for one reader and any number of writers. Writes are all or
// nothing; reads block until the requested bytes have arrived.
class c_fifo {
public:
    enum { FIFO_BUFFER_LEN = 1024 };
    c_fifo();
    ~c_fifo();
    c_fifo(const c_fifo&) = delete;
    c_fifo& operator=(const c_fifo&) = delete;
    int read(void* buf, int len);
    int write(const void* buf, int len);

private:
    unsigned char m_buf[FIFO_BUFFER_LEN];
    std::atomic<int> m_head;
    std::atomic<int> m_tail;
    sem_t m_read_sem;
    pthread_mutex_t m_write_mutex;
};
