/* Platform log function of liborb_basic. */
#ifndef ORB_LOG_H
#define ORB_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, most severe first. */
#define ORB_LOG_FATAL 0
#define ORB_LOG_ERROR 1
#define ORB_LOG_WARN  2
#define ORB_LOG_INFO  3
#define ORB_LOG_DEBUG 4

/* Formats one line (printf rules) and writes it to standard error as
 * "YYYY-MM-DD HH:MM:SS.mmm LEVEL message\n" in a single write().  Trailing
 * CR/LF of the message are replaced by one "\n"; a message longer than
 * ORB_LOG_LINE_MAX bytes is cut and ends in "...".  Returns the number of
 * bytes written, or -1. */
#define ORB_LOG_LINE_MAX 1024
int orb_log(int level, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
