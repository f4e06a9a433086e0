// Parts of the USB job in-process on a fresh board per case: the package
// choice against the flag in NOR and a tmpfs "disk", the worker's pid file,
// the worker the manager forks and stops (sections, the finish), statuses
// nobody reads, the port's power cycle, and the uevent thread on a socket
// that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "CaptureStdout.h"
#include "ServerTestUtil.h"
#include "TmpfsDisk.h"
#include "UpgradeServer.h"

using namespace srvtest;

namespace {

const std::string PID_FILE = "/tmp/UpgPid.txt";

UpgradeServer* srv()
{
    UpgradeServer* s = UpgradeServer::getInstance();
    s->init();
    return s;
}

std::vector<uint8_t> raw32(int v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Stand-in workers, forked by the manager's own createUsbUpgProc: each
// tells the test where it is by a byte on g_progress and, where it waits,
// goes on at a byte on g_release.
int g_progress[2] = {-1, -1};
int g_release[2] = {-1, -1};

void tell(char c) { (void)!write(g_progress[1], &c, 1); }
void waitRelease()
{
    char c;
    (void)!read(g_release[0], &c, 1);
}
[[noreturn]] void idle()
{
    for (;;)
        pause();
}

void* idleWorker(void*)
{
    tell('i');
    idle();
}
void* finishingWorker(void*)
{
    srv()->lockWorkerFinish();
    tell('f');
    idle();
}
void* sectionWorker(void*)
{
    srv()->beginUnkillable();
    tell('s');
    waitRelease();
    srv()->endUnkillable();
    idle();
}

// The next progress byte from the worker; 0 after 10 s without one.
char progress()
{
    pollfd p = {g_progress[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) == 1)
        (void)!read(g_progress[0], &c, 1);
    return c;
}

class UsbWorkerLink : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(g_progress), 0);
        ASSERT_EQ(pipe(g_release), 0);
    }
    pid_t start(void* (*body)(void*))
    {
        srv()->createUsbUpgProc(body);
        return srv()->usbWorkerPid();
    }
};

// ---- package choice ----

struct ChoiceCase {
    const char* name;
    std::string upgFile;                 // the flag's name
    std::vector<std::string> files;      // on the disk at /media/sda1
    std::string chosen;                  // "" for none
    const char* line;                    // printed
};

// The name in the flag first, then the newest project package (".bin" in
// any of three spellings, never ".diff.bin"), then "update.bin"; a name
// from the flag that is not a plain file name is not looked for.
TEST(UsbPkgChoice, NamedThenNewestThenUpdateBin)
{
    const std::string all[] = {"LumenoD3_20240101.bin", "LumenoD3_20240301.BIN", "LumenoD3_20240201.Bin",
                               "LumenoD3_20240401.diff.bin", "update.bin"};
    const std::vector<std::string> full(std::begin(all), std::end(all));
    const std::vector<ChoiceCase> cases = {
        {"named", "LumenoD3_20240101.bin", full, "LumenoD3_20240101.bin", "] update specified package("},
        {"named_other_file", "my.img", {"my.img", "LumenoD3_1.bin"}, "my.img", "] update specified package("},
        {"named_missing", "LumenoD3_20991231.bin", full, "LumenoD3_20240301.BIN", "] update the newest package:("},
        {"no_name", "", full, "LumenoD3_20240301.BIN", "] update the newest package:("},
        {"diff_only", "", {"LumenoD3_20240401.diff.bin", "update.bin"}, "update.bin", "] update the package("},
        {"named_diff", "LumenoD3_20240401.diff.bin", {"LumenoD3_20240401.diff.bin"}, "LumenoD3_20240401.diff.bin",
         "] update specified package("},
        {"path_in_flag", "sub/x.bin", {"sub/", "update.bin"}, "update.bin", "in the flag is not a file name"},
        {"dotdot_in_flag", "..", {"update.bin"}, "update.bin", "in the flag is not a file name"},
        {"nothing", "", {"LumenoD3_9.diff.bin", "readme.txt", "LumenoD3_8.bIn"}, "", ""},
        // Names that would forge a log line or drive a terminal: shown
        // escaped, never chosen.
        {"forged_line_on_disk", "", {"LumenoD3_9\n[ERROR][forged:1] x.bin", "update.bin"}, "update.bin",
         "] name LumenoD3_9\\n[ERROR][forged:1] x.bin in /media/sda1 has control bytes, skipped\n"},
        {"escape_in_flag", "a\x1b[2J.bin", {"a\x1b[2J.bin", "update.bin"}, "update.bin",
         "] package name a\\x1b[2J.bin in the flag has control bytes, ignored\n"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(srv()->setUpgFlag(makeFlag(UPG_FLAG_USB, c.upgFile)));
        tmpfsdisk::plug("/dev/sda1", "/media/sda1", c.files);
        if (std::string(c.name) == "path_in_flag") {
            ASSERT_TRUE(writeText("/media/sda1/sub/x.bin", "x"));
        }
        char out[128];
        memset(out, 'Z', sizeof(out));
        bool found = false;
        const std::string log = captureStdout([&] { found = srv()->findUsbUpgPkg(out); });
        EXPECT_EQ(found, !c.chosen.empty());
        if (found) {
            EXPECT_EQ(std::string(out), "/media/sda1/" + c.chosen);
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("\n[ERROR][forged"), std::string::npos) << log;
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
        tmpfsdisk::unplug("/media/sda1");
    }
}

// A name that fills the whole field without its terminator is not used.
TEST(UsbPkgChoice, UnterminatedNameIgnored)
{
    UpgradeFlag f = makeFlag(UPG_FLAG_USB, "");
    memset(f.upgFile, 'A', sizeof(f.upgFile));
    ASSERT_TRUE(srv()->setUpgFlag(f));
    tmpfsdisk::plug("/dev/sda1", "/media/sda1", {"update.bin"});
    char out[128];
    bool found = false;
    const std::string log = captureStdout([&] { found = srv()->findUsbUpgPkg(out); });
    EXPECT_TRUE(found);
    EXPECT_EQ(std::string(out), "/media/sda1/update.bin");
    EXPECT_NE(log.find("] package name in the flag is not terminated, ignored\n"), std::string::npos) << log;
}

// ---- pid file and the kill ----

// 4 raw bytes, private to root.
TEST(UsbWorkerPid, FourRawBytes)
{
    srv()->setUpgProcPid(0x12345678);
    EXPECT_EQ(readFile(PID_FILE), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    struct stat st;
    ASSERT_EQ(lstat(PID_FILE.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int pid = 0;
    const std::string log = captureStdout([&] { pid = srv()->getUpgProcPid(); });
    EXPECT_EQ(pid, 0x12345678);
    EXPECT_NE(log.find("] getUpgProcPid Success(pid 305419896)!\n"), std::string::npos) << log;
}

// Whatever stands at the name (a link to the NOR device, to a file, a
// second name of a file) is replaced, never written through: the device
// and the file keep their bytes.
TEST(UsbWorkerPid, NothingIsWrittenThroughTheName)
{
    const std::string victim = "/tmp/victim";
    const std::vector<uint8_t> victimBytes = bytes(64, 7);
    struct Case {
        const char* name;
        std::string cmd;  // makes the name
    };
    const std::vector<Case> cases = {
        {"symlink_to_nor", "ln -s /dev/mtd0 " + PID_FILE},
        {"symlink_to_file", "ln -s " + victim + " " + PID_FILE},
        {"hard_link", "ln " + victim + " " + PID_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(victim, victimBytes));
        unlink(PID_FILE.c_str());
        ASSERT_EQ(run(c.cmd).status, 0);
        const std::vector<uint8_t> nor = readFile("/dev/mtd0");
        ASSERT_FALSE(nor.empty());
        srv()->setUpgProcPid(getpid());
        EXPECT_EQ(readFile("/dev/mtd0"), nor);
        EXPECT_EQ(readFile(victim), victimBytes);
        struct stat st;
        ASSERT_EQ(lstat(PID_FILE.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(readFile(PID_FILE), raw32(getpid()));
    }
}

// The worker is killed and reaped, the client told first, the file gone;
// what the pid file says does not matter: the manager kills the process it
// forked, not another one the file names.
TEST_F(UsbWorkerLink, DestroyKillsTheForkedWorkerOnly)
{
    Result r = run("sleep 60 >/dev/null 2>&1 & echo $!");
    const int stranger = std::atoi(r.out.c_str());
    ASSERT_GT(stranger, 1);
    // Empty: the file as the worker wrote it; "-": no file.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
        {"own", {}}, {"stranger", raw32(stranger)}, {"server", raw32(getpid())}, {"init", raw32(1)},
        {"short", {0x01, 0x00}}, {"none", {'-'}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        const pid_t w = start(idleWorker);
        ASSERT_GT(w, 0);
        ASSERT_EQ(progress(), 'i');
        if (!f.second.empty()) {
            unlink(PID_FILE.c_str());
            if (f.second[0] != '-') {
                ASSERT_TRUE(writeFile(PID_FILE, f.second));
            }
        }
        clientMessages();
        bool stopped = false;
        const std::string log = captureStdout([&] { stopped = srv()->destroyUsbUpgProc(); });
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(alive(w)) << "killed and reaped";
        EXPECT_EQ(waitpid(w, nullptr, WNOHANG), -1) << "no zombie left";
        EXPECT_TRUE(alive(stranger));
        EXPECT_EQ(srv()->usbWorkerPid(), -1);
        EXPECT_EQ(clientMessages(), (std::vector<int>{STAT_UPD_ABORT}));
        EXPECT_FALSE(exists(PID_FILE));
        EXPECT_NE(log.find("] worker " + std::to_string(w) + " stopped\n"), std::string::npos) << log;
    }
    kill(stranger, SIGKILL);
}

// A worker past the install (flag written next, reset requested) is left
// to finish: no abort, no kill; and no second worker starts in this boot,
// not even after the first has gone.
TEST_F(UsbWorkerLink, FinishedWorkerIsNeverStoppedNorFollowed)
{
    const pid_t w = start(finishingWorker);
    ASSERT_GT(w, 0);
    ASSERT_EQ(progress(), 'f');
    clientMessages();
    bool stopped = true;
    std::string log = captureStdout([&] { stopped = srv()->destroyUsbUpgProc(); });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(alive(w));
    EXPECT_TRUE(clientMessages().empty());
    EXPECT_NE(log.find("] worker is finishing the update, it is not stopped\n"), std::string::npos) << log;

    kill(w, SIGKILL);
    log = captureStdout([&] {
        // The reader of its channel reaps it.
        for (int i = 0; i < 500 && srv()->usbWorkerPid() != -1; ++i)
            usleep(10000);
        srv()->createUsbUpgProc(idleWorker);
    });
    EXPECT_EQ(srv()->usbWorkerPid(), -1) << log;
    EXPECT_NE(log.find("] the update has finished in this boot: no worker started before the reset\n"),
              std::string::npos)
        << log;
}

// A stop asked for during an unkillable section waits for its end, then
// kills: the event is not dropped, the section is not cut.
TEST_F(UsbWorkerLink, StopWaitsForTheSectionThenKills)
{
    const pid_t w = start(sectionWorker);
    ASSERT_GT(w, 0);
    ASSERT_EQ(progress(), 's');
    clientMessages();
    testing::internal::CaptureStdout();
    std::atomic<int> stopped{-1};
    std::thread t([&] { stopped = srv()->destroyUsbUpgProc() ? 1 : 0; });
    // The stop has seen the section and waits.
    std::string log;
    for (int i = 0; i < 1000 && log.find("stopped at its end") == std::string::npos; ++i) {
        usleep(10000);
        fflush(stdout);
        log = readText("/proc/self/fd/1");
    }
    EXPECT_EQ(stopped, -1);
    EXPECT_TRUE(alive(w)) << "killed inside its section";
    ASSERT_EQ(write(g_release[1], "r", 1), 1);
    t.join();
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(alive(w));
    EXPECT_EQ(clientMessages(), (std::vector<int>{STAT_UPD_ABORT}));
    EXPECT_NE(log.find("] worker " + std::to_string(w) + " is in a section that must not be cut, stopped at its end\n"),
              std::string::npos)
        << log;
}

// No client reads the statuses: 200 of them return at once, those the
// full queue cannot take are dropped with a line each.
TEST(UsbStatus, SendsWithoutAClientDoNotBlock)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        int delivered = 0;
        for (int i = 0; i < 200; ++i)
            delivered += srv()->sndUpgMsgToClient(STAT_UPD_START, 0) ? 1 : 0;
        (void)!write(out[1], &delivered, sizeof(delivered));
        _exit(0);
    }
    close(out[1]);
    pollfd p = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the sends block";
    int delivered = -1;
    ASSERT_EQ(read(out[0], &delivered, sizeof(delivered)), static_cast<ssize_t>(sizeof(delivered)));
    close(out[0]);
    waitpid(child, nullptr, 0);
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, 200) << "the queue was never full";
    EXPECT_EQ(clientMessages(), std::vector<int>(static_cast<size_t>(delivered), STAT_UPD_START));
}

// ---- port power ----

// '0', then '1' a second later, through one descriptor.
TEST(UsbPort, PowerCycle)
{
    const std::string log = std::string(getenv("BOARDSIM_STATE")) + "/vbus.log";
    ASSERT_TRUE(srv()->resetUsbVBUS());
    const std::vector<std::string> l = lines(waitFor(log, " 1\n"));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].substr(l[0].find(' ')), " 0");
    EXPECT_EQ(l[1].substr(l[1].find(' ')), " 1");
    EXPECT_GE(std::atof(l[1].c_str()) - std::atof(l[0].c_str()), 0.9);
}

// ---- uevent thread ----

// No descriptor left for the netlink socket: the thread keeps trying, but
// after three failures only once a second, and posts nothing for a receive
// that failed.  Unpaced it would try thousands of times in the same time.
TEST(UeventThread, DeadSocketDoesNotSpin)
{
    int q = msgget(UEVENT_MQ_KEY, IPC_CREAT | 0666);
    ASSERT_GE(q, 0);
    // Made (and, in the sanitizer build, its type checked, which takes a
    // descriptor) while descriptors are still free.
    UpgradeServer* server = srv();
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> fillers;
    int records = 0;
    const std::string log = captureStdout([&] {
        rlimit low = old;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            fillers.push_back(fd);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, UpgradeServer::NetlinkMonitorThread, server), 0);
        pthread_detach(t);
        struct {
            long type;
            char text[UEVENT_MSG_TEXT_SIZE];
        } m;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            if (msgrcv(q, &m, sizeof(m.text), 0, IPC_NOWAIT) >= 0)
                ++records;
            else
                usleep(10000);
        }
        // Descriptors back before the capture ends; the thread then finds
        // its socket at the next try.
        for (int fd : fillers)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old);
    });
    // A failed receive posts nothing; the failures are paced.
    EXPECT_EQ(records, 0);
    const size_t failures = count(log, "] receive error\n");
    EXPECT_GE(failures, 3u) << log;
    EXPECT_LE(failures, 8u) << log;
    EXPECT_NE(log.find("[ERROR][NetlinkMonitorThread:"), std::string::npos) << log;
    EXPECT_NE(log.find("] socket creating failed:Too many open files\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARNING][NetlinkMonitorThread:"), std::string::npos) << log;
    EXPECT_NE(log.find("] uevent receive keeps failing, retrying once a second\n"), std::string::npos) << log;
}

}  // namespace
