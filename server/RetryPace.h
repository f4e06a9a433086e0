// Pace of a loop around a call that may keep failing at once (a dead
// netlink socket, a removed queue): a few failures in a row are retried at
// once, after that one try a second, so the loop does not spin a core.
#pragma once

#include <unistd.h>

#include "UpgLog.h"

class RetryPace {
public:
    static constexpr int QUICK_RETRIES = 3;

    // After a failed call, before the next try.  The line names the loop's
    // function.
    void failed(const char* what, const char* func = __builtin_FUNCTION(), int line = __builtin_LINE())
    {
        if (++m_fails <= QUICK_RETRIES)
            return;
        if (m_fails == QUICK_RETRIES + 1)
            UPG_LOG_SITE(func, line, UPG_LOG_WARNING, "WARNING", "%s keeps failing, retrying once a second\n", what);
        sleep(1);
    }
    void succeeded() { m_fails = 0; }
    bool slowed() const { return m_fails > QUICK_RETRIES; }

private:
    int m_fails = 0;
};
