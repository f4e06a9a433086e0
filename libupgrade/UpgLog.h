// The one logging facility of the upgrade library and its programs.
//
// Lines go to the log's sink, standard output unless a program sets another:
// "[LEVEL][function:line] text".
// Callers pass the full text including its trailing newline, so the texts
// stay greppable.  A line is printed when the process's level is at most the
// line's level.  The level is read once, at the first line, from the
// environment variable UPG_LOG_LEVEL: 0-3 or DEBUG, INFO, WARNING, ERROR
// (any case); unset or unreadable means DEBUG, so every line is printed.
//
// Some texts are fixed: log readers on the unit match them byte for byte,
// misspellings included.  Such strings carry the comment "fixed text" where
// they are written; do not correct them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <strings.h>

enum UpgLogLevel { UPG_LOG_DEBUG = 0, UPG_LOG_INFO = 1, UPG_LOG_WARNING = 2, UPG_LOG_ERROR = 3 };

// Parses a UPG_LOG_LEVEL value; null or unknown text gives DEBUG.
inline int upgLogParseLevel(const char* text)
{
    static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    if (text == nullptr)
        return UPG_LOG_DEBUG;
    if (text[0] >= '0' && text[0] <= '3' && text[1] == '\0')
        return text[0] - '0';
    for (int i = 0; i < 4; i++)
        if (strcasecmp(text, names[i]) == 0)
            return i;
    return UPG_LOG_DEBUG;
}

// The process's level, one for every source file.
inline int upgLogLevel()
{
    static const int level = upgLogParseLevel(getenv("UPG_LOG_LEVEL"));
    return level;
}

inline bool upgLogOn(int lvl) { return upgLogLevel() <= lvl; }

// Where the lines go.  Null means standard output, looked up at each line, so
// a program that never sets a sink prints exactly where it always did.  A
// program whose standard output is its result (a JSON document) sends the
// lines elsewhere meanwhile.  One per process, shared with libupgrade.so.
inline FILE*& upgLogSinkSlot()
{
    static FILE* sink = nullptr;
    return sink;
}
inline FILE* upgLogSink()
{
    FILE* sink = upgLogSinkSlot();
    return sink ? sink : stdout;
}
// Returns the previous sink (null: standard output) for putting it back.
inline FILE* upgLogSetSink(FILE* sink)
{
    FILE* old = upgLogSinkSlot();
    upgLogSinkSlot() = sink;
    return old;
}

// A line attributed to a given function and line: for a helper that logs on
// behalf of its caller, so the line reads as if the caller had printed it.
#define UPG_LOG_SITE(func, line, lvl, tag, fmt, ...)                                     \
    do {                                                                                 \
        if (upgLogOn(lvl))                                                               \
            fprintf(upgLogSink(), "[" tag "][%s:%d] " fmt, (func), (line), ##__VA_ARGS__); \
    } while (0)

#define UPG_LOG_AT(lvl, tag, fmt, ...) UPG_LOG_SITE(__func__, __LINE__, lvl, tag, fmt, ##__VA_ARGS__)

#define LOGD(fmt, ...) UPG_LOG_AT(UPG_LOG_DEBUG, "DEBUG", fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) UPG_LOG_AT(UPG_LOG_INFO, "INFO", fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) UPG_LOG_AT(UPG_LOG_WARNING, "WARNING", fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) UPG_LOG_AT(UPG_LOG_ERROR, "ERROR", fmt, ##__VA_ARGS__)

// Text without the "[LEVEL][function:line]" prefix, for the lines and dumps
// whose exact form is fixed; filtered by level like every other line.
#define UPG_LOG_TEXT_TO(stream, lvl, fmt, ...)                                           \
    do {                                                                                 \
        if (upgLogOn(lvl))                                                               \
            fprintf((stream), fmt, ##__VA_ARGS__);                                       \
    } while (0)
#define UPG_LOG_TEXT(lvl, fmt, ...) UPG_LOG_TEXT_TO(upgLogSink(), lvl, fmt, ##__VA_ARGS__)

// Programs call this first: line-buffered stdout keeps log lines whole and in
// order when output is a pipe, and nothing buffered is duplicated by fork().
inline void upgLogInit()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    (void)upgLogLevel();
}
