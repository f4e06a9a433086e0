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

void sleepUs(long us)
{
    struct timespec ts = {us / 1000000L, (us % 1000000L) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void rebootSystem()
{
    TW_LOG(2, "restart too many times, reboot the system!");
    fflush(stdout);
    // Leave the compositor's traces in our output before the unit goes down.
    system("journalctl | grep weston;cat /var/log/weston.log; ps -auxw");
    sleep(30);
    system("orb.util.powerctrl --reboot;");
    sleep(5);
    system("orb.util.remote.reboot");
    sleep(5);
    system("reboot -f");
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argv[1] == nullptr)
        return 1;

    // Whole lines, and nothing buffered for a forked child to print again.
    setvbuf(stdout, nullptr, _IOLBF, 0);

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
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child == 0) {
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
            sleepUs(50000);
            continue;
        }

        // Only our own child's status counts; a signal must not pass for an exit.
        int status = 0;
        pid_t pid;
        do {
            pid = waitpid(child, &status, 0);
        } while (pid < 0 && errno == EINTR);

        if (exitOnSuccess && pid == child && status == 0)
            exit(0);
        if (isUx) {
            system("killall -9 UxDaemon");
            fprintf(stderr, "orb.svc.ux exit, kill UxDaemon same time\n");
        }
        printf("[taskwarden] %s(%d) exit with status %d, restart after 50ms ...\r\n", strArg, (int)pid, status);
        TW_LOG(1, "[taskwarden] %s(%d) exit with status %d, restart after 50ms ...", strArg, (int)pid, status);

        sleepUs(50000);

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
