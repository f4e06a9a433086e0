// The one logging facility of the upgrade library and its programs.
//
// Lines go to standard output through printf: "[LEVEL][function:line] text".
// Each source file gets its own s_log_level (a static in this header); a line
// is printed when s_log_level is at most the line's level.  Callers pass the
// full text including its trailing newline, so the texts stay greppable.
#pragma once

#include <cstdio>

enum UpgLogLevel { UPG_LOG_DEBUG = 0, UPG_LOG_INFO = 1, UPG_LOG_WARNING = 2, UPG_LOG_ERROR = 3 };

[[maybe_unused]] static int s_log_level = UPG_LOG_DEBUG;

// A line attributed to a given function and line: for a helper that logs on
// behalf of its caller, so the line reads as if the caller had printed it.
#define UPG_LOG_SITE(func, line, lvl, tag, fmt, ...)                                     \
    do {                                                                                 \
        if (s_log_level <= (lvl))                                                        \
            printf("[" tag "][%s:%d] " fmt, (func), (line), ##__VA_ARGS__);              \
    } while (0)

#define UPG_LOG_AT(lvl, tag, fmt, ...) UPG_LOG_SITE(__func__, __LINE__, lvl, tag, fmt, ##__VA_ARGS__)

#define LOGD(fmt, ...) UPG_LOG_AT(UPG_LOG_DEBUG, "DEBUG", fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) UPG_LOG_AT(UPG_LOG_INFO, "INFO", fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) UPG_LOG_AT(UPG_LOG_WARNING, "WARNING", fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) UPG_LOG_AT(UPG_LOG_ERROR, "ERROR", fmt, ##__VA_ARGS__)

// Programs call this first: line-buffered stdout keeps log lines whole and in
// order when output is a pipe, and nothing buffered is duplicated by fork().
inline void upgLogInit() { setvbuf(stdout, nullptr, _IOLBF, 0); }
