// taskwarden: runs one service as its child and restarts it whenever it ends.
// UI processes have their restarts counted; past the limit the unit reboots.
#include <orb_log.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kTag = "taskwarden";
const char* const kFile = "taskwarden.cpp";

#define TW_LOG(level, fmt, ...)                                                   \
    orb_log((level), "(%u|0x%08lX)[%s][%s:%3d] " fmt, (unsigned)getpid(),        \
            (unsigned long)pthread_self(), kTag, kFile, __LINE__, ##__VA_ARGS__)

bool isUIProcess(const char* name)
{
    static const char* const kUiNames[] = {"Camera",     "Common",    "GlobalTip",
                                           "LockScreen", "StatusBar", "VPanel"};
    if (strstr(name, "uit.") != nullptr)
        return true;
    for (const char* ui : kUiNames)
        if (strcmp(name, ui) == 0)
            return true;
    return false;
}

uint8_t readCrashTimesMax()
{
    const char* env = getenv("ORB_REBOOT_AFTER_CRASH_TIMES");
    // Only the low 8 bits count: 300 gives 44, 256 gives 0 (counting off).
    return static_cast<uint8_t>(strtol(env ? env : "10", nullptr, 10));
}

// Grace a stopped service gets between SIGTERM and SIGKILL.
const int kStopGraceMs = 2000;

// The guard keeps SIGTERM, SIGINT and SIGCHLD blocked and takes them with
// sigtimedwait, so a stop request can never fall between a check and a wait.
sigset_t g_guardSignals;
sigset_t g_startMask;

// Waits up to ms for one of the guard's signals; returns it, or 0.
int takeSignal(long ms)
{
    struct timespec ts = {ms / 1000L, (ms % 1000L) * 1000000L};
    for (;;) {
        int sig = sigtimedwait(&g_guardSignals, nullptr, &ts);
        if (sig > 0 || errno != EINTR)
            return sig > 0 ? sig : 0;
    }
}

// Waits up to ms for the stop signals only; SIGCHLD taken meanwhile is dropped.
int takeStopSignal(long ms)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0)
            return 0;
        int sig = takeSignal(left);
        if (sig == SIGTERM || sig == SIGINT)
            return sig;
    }
}

// Shell commands run with the mask the guard was started with.
int runShell(const char* cmd)
{
    sigprocmask(SIG_SETMASK, &g_startMask, nullptr);
    int rc = system(cmd);
    sigprocmask(SIG_BLOCK, &g_guardSignals, nullptr);
    return rc;
}

enum class WaitEnd { Exited, Lost, Stop };

// Waits for the child.  Exited: *status holds its raw status.  Lost: the
// wait failed (*err), so there is no status to judge.  Stop: a stop signal
// came first (*stopSig); the child still runs.
WaitEnd waitChild(pid_t child, int* status, int* err, int* stopSig)
{
    for (;;) {
        pid_t pid = waitpid(child, status, WNOHANG);
        if (pid == child)
            return WaitEnd::Exited;
        if (pid < 0 && errno != EINTR) {
            *err = errno;
            return WaitEnd::Lost;
        }
        int sig = takeSignal(1000);
        if (sig == SIGTERM || sig == SIGINT) {
            *stopSig = sig;
            return WaitEnd::Stop;
        }
    }
}

// The platform expects no service left behind: SIGTERM, then SIGKILL after
// the grace, and the child reaped before the guard goes.
void stopChild(pid_t child)
{
    int status;
    kill(child, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs; waited += 20) {
        pid_t pid = waitpid(child, &status, WNOHANG);
        if (pid == child || (pid < 0 && errno == ECHILD))
            return;
        takeSignal(20);
    }
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends the guard the way the signal would have: its parent sees the signal.
[[noreturn]] void endBySignal(const char* name, pid_t child, int sig)
{
    if (child > 0) {
        printf("[taskwarden] %s(%d) stopped, taskwarden ends on signal %d\r\n", name, (int)child, sig);
        TW_LOG(1, "[taskwarden] %s(%d) stopped, taskwarden ends on signal %d", name, (int)child, sig);
    } else {
        printf("[taskwarden] %s not running, taskwarden ends on signal %d\r\n", name, sig);
        TW_LOG(1, "[taskwarden] %s not running, taskwarden ends on signal %d", name, sig);
    }
    fflush(stdout);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);
}

void rebootSystem()
{
    TW_LOG(2, "restart too many times, reboot the system!");
    fflush(stdout);
    // Leave the compositor's traces in our output before the unit goes down.
    runShell("journalctl | grep weston;cat /var/log/weston.log; ps -auxw");
    sleep(30);
    runShell("orb.util.powerctrl --reboot;");
    sleep(5);
    runShell("orb.util.remote.reboot");
    sleep(5);
    runShell("reboot -f");
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argv[1] == nullptr)
        return 1;

    // Whole lines, and nothing buffered for a forked child to print again.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A parent may leave SIGCHLD ignored: children would then be reaped by
    // the kernel and no wait could ever tell how one ended.
    signal(SIGCHLD, SIG_DFL);
    sigemptyset(&g_guardSignals);
    sigaddset(&g_guardSignals, SIGCHLD);
    // A stop signal the starter chose to ignore (a background job's SIGINT)
    // stays ignored.
    const int stopSignals[] = {SIGTERM, SIGINT};
    for (int sig : stopSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&g_guardSignals, sig);
    }
    sigprocmask(SIG_BLOCK, &g_guardSignals, &g_startMask);

    char strArg[256];
    snprintf(strArg, sizeof(strArg), "%s", argv[1]);
    bool bUITProcess = isUIProcess(strArg);
    uint8_t crashTimes = 0;
    const uint8_t crashTimesMax = readCrashTimesMax();
    if (crashTimesMax == 0)
        bUITProcess = false;

    const bool exitOnSuccess = strcmp(strArg, "orb.svc.online") == 0 || strcmp(strArg, "UxDaemon") == 0;
    const bool isUx = strcmp(strArg, "orb.svc.ux") == 0;

    for (;;) {
        if (int sig = takeStopSignal(0))
            endBySignal(strArg, 0, sig);
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &g_startMask, nullptr);
            execvp(argv[1], argv + 1);
            int err = errno;
            printf("[taskwarden] execvp(%s) failed, error no = %d.\r\n", strArg, err);
            TW_LOG(2, "[taskwarden] execvp(%s) failed, error no = %d.\r\n", strArg, err);
            fflush(stdout);
            _exit(1);
        }
        if (child < 0) {
            // No child ran, so there is no status to judge: try again shortly.
            TW_LOG(2, "[taskwarden] fork(%s) failed, error no = %d.", strArg, errno);
            if (int sig = takeStopSignal(50))
                endBySignal(strArg, 0, sig);
            continue;
        }

        // Only our own child's status counts; a failed wait is no status.
        int status = 0;
        int err = 0;
        int stopSig = 0;
        WaitEnd end = waitChild(child, &status, &err, &stopSig);
        if (end == WaitEnd::Stop) {
            stopChild(child);
            endBySignal(strArg, child, stopSig);
        }
        if (end == WaitEnd::Lost) {
            // Reaped by someone else (ECHILD): it ended, but how is unknown.
            printf("[taskwarden] wait for %s(%d) failed, error no = %d, restart after 50ms ...\r\n", strArg,
                   (int)child, err);
            TW_LOG(2, "[taskwarden] wait for %s(%d) failed, error no = %d, restart after 50ms ...", strArg,
                   (int)child, err);
        } else {
            if (exitOnSuccess && status == 0)
                exit(0);
            if (isUx) {
                runShell("killall -9 UxDaemon");
                fprintf(stderr, "orb.svc.ux exit, kill UxDaemon same time\n");
            }
            printf("[taskwarden] %s(%d) exit with status %d, restart after 50ms ...\r\n", strArg, (int)child,
                   status);
            TW_LOG(1, "[taskwarden] %s(%d) exit with status %d, restart after 50ms ...", strArg, (int)child, status);
        }

        if (int sig = takeStopSignal(50))
            endBySignal(strArg, 0, sig);

        if (bUITProcess) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > 59) {  // crashes in the unit's first minute are not counted
                ++crashTimes;
                if (crashTimes > crashTimesMax)
                    rebootSystem();
            }
        }
    }
}
