// The graphics core's debug hooks routed to the upgrade library's log, so a
// program using both has one log with one level (UPG_LOG_LEVEL).
#include "core/api.h"

#include <cstring>

#include "UpgLog.h"

namespace {

// Texts come with or without their newline; each becomes one line.  Texts
// the core marks as warnings log at WARNING, the rest at INFO.
void upg_log_text(const char* text)
{
    if (!text)
        return;
    size_t n = strnlen(text, 1024);
    int len = static_cast<int>(n > 0 && text[n - 1] == '\n' ? n - 1 : n);
    if (strncmp(text, "Warning", 7) == 0)
        UPG_LOG_SITE("uicore", 0, UPG_LOG_WARNING, "WARNING", "%.*s\n", len, text);
    else
        UPG_LOG_SITE("uicore", 0, UPG_LOG_INFO, "INFO", "%.*s\n", len, text);
}

// A misuse report names the core's source and line: the line carries them.
void upg_log_assert(const char* file, int line)
{
    UPG_LOG_SITE(file ? file : "uicore", line, UPG_LOG_WARNING, "WARNING", "graphics core misuse reported\n");
}

}  // namespace

void register_upg_log_hooks()
{
    register_debug_function(upg_log_assert, upg_log_text);
}
