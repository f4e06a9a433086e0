/* Stand-in for the platform's log library: one line per call on stderr. */
#define _GNU_SOURCE
#include "orb_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Names levels 0 to 4; any other level is printed into buf instead, so level 7 gives "L7". */
static const char* level_name(int level, char* buf, size_t size)
{
    static const char* const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
    if (level >= 0 && level < (int)(sizeof(names) / sizeof(names[0])))
        return names[level];
    snprintf(buf, size, "L%d", level);
    return buf;
}

int orb_log(int level, const char* fmt, ...)
{
    int saved_errno = errno; /* callers log errno after us */
    /* Holds the timestamp and level prefix in the first 64 bytes, up to ORB_LOG_LINE_MAX message
       bytes, then the newline and vsnprintf's NUL. */
    char line[64 + ORB_LOG_LINE_MAX + 2];
    size_t pos = 0;

    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, &tm);
    pos += strftime(line, 32, "%Y-%m-%d %H:%M:%S", &tm);
    char lvbuf[16];
    pos += (size_t)snprintf(line + pos, sizeof(line) - pos, ".%03ld %s ",
                            ts.tv_nsec / 1000000L, level_name(level, lvbuf, sizeof(lvbuf)));

    size_t room = ORB_LOG_LINE_MAX + 1; /* message bytes plus its NUL */
    int n = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        n = vsnprintf(line + pos, room, fmt, ap);
        va_end(ap);
    }
    if (n < 0)
        n = 0;
    size_t len = (size_t)n;
    /* vsnprintf returns the full length it wanted, so a 1500-byte message is cut to 1024 bytes,
       and the last three of those become "...". */
    if (len > ORB_LOG_LINE_MAX) {
        len = ORB_LOG_LINE_MAX;
        memcpy(line + pos + len - 3, "...", 3);
    }
    /* Trimming after the cut means exactly one newline ends the line. */
    while (len > 0 && (line[pos + len - 1] == '\n' || line[pos + len - 1] == '\r'))
        --len;
    pos += len;
    line[pos++] = '\n';

    ssize_t w;
    /* Only an interrupted write is retried; a partial write returns its byte count. */
    do {
        w = write(STDERR_FILENO, line, pos);
    } while (w < 0 && errno == EINTR);
    errno = saved_errno;
    return w < 0 ? -1 : (int)w;
}
