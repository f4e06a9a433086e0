// The upgrade client: announces itself to the server once and turns the
// server's status messages into a progress screen.
#pragma once

#include <ctime>

#include "RecoveryUpgrade.h"

#define CLIENT_NOTE_TEXT "Note : Please do not cut off power or remove USB device."
#define CLIENT_SYNC_TEXT "SYNC"

class UpgradeClient : public RecoveryUpgrade {
public:
    static UpgradeClient* getInstance();

    bool init();
    bool sndReqCmd(UpgradeCommand cmd, const char* text);
    bool sndReqCmd(MSG_t& msg);
    void showUI(const char* warning_str, const char* soft_version, unsigned percent);
    // The status loop; never returns.
    [[noreturn]] void loopMsgHandler();

    // What the loop keeps between passes.
    struct LoopState {
        int state = 0;          // 0, 8, 9, 13, 15 or 16: the code that set it
        time_t startTime = 0;   // start of the timed phase
        int estimate = 0;       // expected length of the timed phase, seconds
        unsigned percent = 0;   // last computed
        unsigned shown = 0;     // last drawn in a timed phase
        char version[6] = {};   // up to 5 characters of the package's app_ver
    };
    // One pass without its sleep: takes at most one message off the queue,
    // acts on it and draws. Returns whether a message was taken.
    bool loopPass(LoopState& st);
    void handleMsg(LoopState& st, const MSG_t& msg);
    void drawState(LoopState& st);
    void restartBar(LoopState& st, int state, bool timed);

    // Seams for tests: the wall clock, the pause between passes and the screen.
    time_t (*m_now)() = wallClock;
    void (*m_sleep)(unsigned seconds) = sleepSeconds;
    void (*m_draw)(const char* warning_str, const char* soft_version, unsigned percent) = drawOnScreen;

    static time_t wallClock();
    static void sleepSeconds(unsigned seconds);
    static void drawOnScreen(const char* warning_str, const char* soft_version, unsigned percent);

    static UpgradeClient* client;
};
