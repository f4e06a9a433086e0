// Pace of a loop around a call that may keep failing at once (a dead
// netlink socket, a removed queue): a few failures in a row are retried at
// once, after that one try a second, so the loop does not spin a core.
#pragma once

#include <unistd.h>

#include "UpgLog.h"

class RetryPace {
public:
    static constexpr int QUICK_RETRIES = 3;

    // After a failed call, before the next try.
    void failed(const char* what)
    {
        if (++m_fails <= QUICK_RETRIES)
            return;
        if (m_fails == QUICK_RETRIES + 1)
            LOGW("%s keeps failing, retrying once a second\n", what);
        sleep(1);
    }
    void succeeded() { m_fails = 0; }
    bool slowed() const { return m_fails > QUICK_RETRIES; }

private:
    int m_fails = 0;
};
