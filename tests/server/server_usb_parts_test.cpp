// Parts of the USB job in-process on a fresh board per case: the package
// choice against the flag in NOR and a tmpfs "disk", the worker's pid file
// and what the manager kills by it, the port's power cycle, and the uevent
// thread on a socket that cannot be made.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// A child that records itself as the worker and waits; with `finishing`
// it has gone past the install (holds the finish lock).  Returns once the
// child is there.
pid_t fakeWorker(bool finishing)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        srv()->setUpgProcPid(getpid());
        if (finishing)
            srv()->lockWorkerFinish();
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

void endChild(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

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

TEST(UsbWorkerPid, FourRawBytes)
{
    srv()->setUpgProcPid(0x12345678);
    EXPECT_EQ(readFile(PID_FILE), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    struct stat st;
    ASSERT_EQ(stat(PID_FILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int pid = 0;
    const std::string log = captureStdout([&] { pid = srv()->getUpgProcPid(); });
    EXPECT_EQ(pid, 0x12345678);
    EXPECT_NE(log.find("] getUpgProcPid Success(pid 305419896)!\n"), std::string::npos) << log;
}

// The worker is killed and reaped, the client told first, the file gone.
TEST(UsbWorkerPid, DestroyKillsTheWorker)
{
    const pid_t w = fakeWorker(false);
    ASSERT_GT(w, 0);
    clientMessages();
    bool stopped = false;
    const std::string log = captureStdout([&] { stopped = srv()->destroyUsbUpgProc(); });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(alive(w)) << "killed and reaped";
    EXPECT_EQ(waitpid(w, nullptr, WNOHANG), -1) << "no zombie left";
    EXPECT_EQ(clientMessages(), (std::vector<int>{STAT_UPD_ABORT}));
    EXPECT_FALSE(exists(PID_FILE));
    EXPECT_NE(log.find("] worker " + std::to_string(w) + " stopped\n"), std::string::npos) << log;
}

// A worker past the install (flag written next, reset requested) is left
// to finish: no abort, no kill.
TEST(UsbWorkerPid, FinishingWorkerIsNotKilled)
{
    const pid_t w = fakeWorker(true);
    ASSERT_GT(w, 0);
    clientMessages();
    bool stopped = true;
    const std::string log = captureStdout([&] { stopped = srv()->destroyUsbUpgProc(); });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(alive(w));
    EXPECT_TRUE(clientMessages().empty());
    EXPECT_NE(log.find("] worker is finishing the update, it is not stopped\n"), std::string::npos) << log;
    endChild(w);
}

struct BadPidCase {
    const char* name;
    std::vector<uint8_t> file;  // empty: no file
    const char* line;
};

std::vector<uint8_t> raw32(int v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// A pid file that cannot be read, or that holds no worker's pid, kills
// nothing: not the server, not init, not another process.
TEST(UsbWorkerPid, BadPidFileKillsNothing)
{
    // A process of the board that is no child of this one.
    Result r = run("sleep 60 >/dev/null 2>&1 & echo $!");
    const int stranger = std::atoi(r.out.c_str());
    ASSERT_GT(stranger, 1);
    const pid_t child = fakeWorker(false);  // must survive every case
    ASSERT_GT(child, 0);
    const std::vector<BadPidCase> cases = {
        {"missing", {}, "] open /tmp/UpgPid.txt fail(No such file or directory)!\n"},
        {"two_bytes", {0x01, 0x00}, "] read error(short read)!\n"},
        {"zero", raw32(0), "] no worker pid in /tmp/UpgPid.txt (0): nothing killed\n"},
        {"init", raw32(1), "] no worker pid in /tmp/UpgPid.txt (1): nothing killed\n"},
        {"negative", raw32(-1), "] no worker pid in /tmp/UpgPid.txt (-1): nothing killed\n"},
        {"own", raw32(getpid()), "nothing killed\n"},
        {"stranger", raw32(stranger), "is not a worker of this server: nothing killed\n"},
    };
    for (const BadPidCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PID_FILE.c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(writeFile(PID_FILE, c.file));
        }
        clientMessages();
        bool stopped = false;
        const std::string log = captureStdout([&] { stopped = srv()->destroyUsbUpgProc(); });
        EXPECT_TRUE(stopped) << "the manager goes on as after a kill";
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("] worker "), std::string::npos) << log;
        EXPECT_TRUE(alive(stranger));
        EXPECT_TRUE(alive(child));
        EXPECT_EQ(clientMessages(), (std::vector<int>{STAT_UPD_ABORT}));
    }
    endChild(child);
    kill(stranger, SIGKILL);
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
// after three failures only once a second, posting one empty record per
// try.  Unpaced it would post thousands in the same time.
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
            if (msgrcv(q, &m, sizeof(m.text), 0, IPC_NOWAIT) >= 0) {
                ++records;
                EXPECT_EQ(m.type, UEVENT_OTHER);
            } else {
                usleep(10000);
            }
        }
        // Descriptors back before the capture ends; the thread then finds
        // its socket at the next try.
        for (int fd : fillers)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old);
    });
    EXPECT_GE(records, 3);
    EXPECT_LE(records, 8);
    EXPECT_NE(log.find("[ERROR][NetlinkMonitorThread:"), std::string::npos) << log;
    EXPECT_NE(log.find("] socket creating failed:Too many open files\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARNING][NetlinkMonitorThread:"), std::string::npos) << log;
    EXPECT_NE(log.find("] uevent receive keeps failing, retrying once a second\n"), std::string::npos) << log;
}

}  // namespace
