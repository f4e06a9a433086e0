// Runs the guard as a separate program with services and the outside commands
// (killall, journalctl, ps, reboot, ...) replaced by recording stand-ins first
// on PATH.  Every stand-in appends "<name> <args> runs=<service runs so far>"
// to one calls file, so order and timing against the service are visible.
// The unit's uptime is chosen through a time namespace (unshare --time).
// The board cuts every sleep() to nothing (--sleep-max 0) and writes each
// one asked for to the same calls file, in order among the commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int countLines(const std::string& path)
{
    std::string s = readFile(path);
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

int countOf(const std::string& hay, const std::string& needle)
{
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

void writeScript(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool waitFor(const std::function<bool()>& cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

const char* const kRecorders[] = {"killall", "journalctl", "ps", "reboot",
                                  "orb.util.powerctrl", "orb.util.remote.reboot"};
// Service names the tests start; each records its run, then runs its arguments.
const char* const kServices[] = {"orb.svc.online", "UxDaemon", "orb.svc.ux", "some.uit.app",
                                 "Camera", "CameraX", "plain.svc"};

class TaskwardenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/twtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = dir_ + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        const std::string runs = "n=$(grep -c '' \"$TW_REC/runs\" 2>/dev/null || echo 0)\n";
        for (const char* name : kRecorders)
            writeScript(bin_ + "/" + name,
                        runs + "echo \"$(basename \"$0\") $* runs=$n\" >> \"$TW_REC/calls\"\n");
        // Output that must end up in the guard's own output.
        writeScript(bin_ + "/journalctl", runs +
                    "echo \"journalctl $* runs=$n\" >> \"$TW_REC/calls\"\n"
                    "echo 'stub weston journal line'\necho 'unrelated journal line'\n");
        writeScript(bin_ + "/ps", runs + "echo \"ps $* runs=$n\" >> \"$TW_REC/calls\"\necho 'stub process list'\n");
        for (const char* name : kServices)
            writeScript(bin_ + "/" + name, "echo $$ >> \"$TW_REC/runs\"\nexec \"$@\"\n");
        // step A1 A2 ...: the Nth run of the service does AN (the last one from then on).
        writeScript(bin_ + "/step",
                    "n=$(grep -c '' \"$TW_REC/runs\")\n"
                    "while [ \"$n\" -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n-1)); done\n"
                    "case \"$1\" in\n"
                    "  exit:*) exit \"${1#exit:}\";;\n"
                    "  kill:*) kill -s \"${1#kill:}\" $$; sleep 5;;\n"
                    "  stay) exec sleep 100;;\n"
                    "esac\nexit 99\n");
        path_ = bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        // Never go on unless the reboot and kill commands resolve to the stand-ins.
        for (const char* name : {"reboot", "killall", "orb.util.powerctrl"}) {
            std::string cmd = "PATH='" + path_ + "' sh -c 'command -v " + name + "'";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char buf[512] = {0};
            ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
            pclose(p);
            ASSERT_EQ(std::string(buf), bin_ + "/" + name + "\n");
        }
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);  // the guard's own process group
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts the guard with args; uptime >= 0 runs it in a time namespace whose
    // monotonic clock starts at about that many seconds.  crashMax null: unset.
    void start(const std::vector<std::string>& args, const char* crashMax, long uptime = -1)
    {
        std::vector<std::string> argv;
        if (uptime >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            argv = {"unshare", "--time", "--monotonic", std::to_string(uptime - (long)now.tv_sec), "--fork", "--"};
        }
        argv.push_back(std::string(UPG_BIN_DIR) + "/taskwarden");
        argv.insert(argv.end(), args.begin(), args.end());

        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/err").c_str());
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setpgid(0, 0);
            int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            setenv("PATH", path_.c_str(), 1);
            setenv("TW_REC", dir_.c_str(), 1);
            setenv("BOARDSIM_SLEEP_TRACE", (dir_ + "/calls").c_str(), 1);
            if (ignoreChld_)
                signal(SIGCHLD, SIG_IGN);  // kept across exec, as a careless parent leaves it
            if (crashMax)
                setenv("ORB_REBOOT_AFTER_CRASH_TIMES", crashMax, 1);
            else
                unsetenv("ORB_REBOOT_AFTER_CRASH_TIMES");
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            execvp(cargv[0], cargv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }

    // Exit status of the guard, or -1 when it is still running after `seconds`.
    int waitExit(double seconds)
    {
        int status = 0;
        bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!done)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int runs() { return countLines(dir_ + "/runs"); }
    std::string calls() { return readFile(dir_ + "/calls"); }
    std::string out() { return readFile(dir_ + "/out"); }
    std::string err() { return readFile(dir_ + "/err"); }

    std::string dir_, bin_, path_;
    pid_t pid_ = -1;
    bool ignoreChld_ = false;
};

TEST_F(TaskwardenTest, NoArgumentExitsOneSilently)
{
    start({}, nullptr);
    EXPECT_EQ(waitExit(5), 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
}

// "orb.svc.online" and "UxDaemon" end with status 0 on a clean exit of their
// service; any other end, a signal included, restarts it.
TEST_F(TaskwardenTest, OnlineServicesEndOnCleanExitOnly)
{
    // Also when started with SIGCHLD ignored: the guard sees the real statuses.
    for (bool ignoreChld : {false, true})
        for (const char* name : {"orb.svc.online", "UxDaemon"}) {
            SCOPED_TRACE(std::string(name) + (ignoreChld ? ", SIGCHLD ignored" : ""));
            ignoreChld_ = ignoreChld;
            unlink((dir_ + "/runs").c_str());
            start({name, "sh", "-c", "exit 0"}, nullptr);
            EXPECT_EQ(waitExit(10), 0);
            EXPECT_EQ(runs(), 1);
            EXPECT_EQ(out(), "");

            unlink((dir_ + "/runs").c_str());
            start({name, "step", "exit:3", "kill:TERM", "exit:0"}, nullptr);
            EXPECT_EQ(waitExit(10), 0);
            EXPECT_EQ(runs(), 3);
            std::regex restart(std::string("\\[taskwarden\\] ") + name +
                               "\\((\\d+)\\) exit with status (\\d+), restart after 50ms \\.\\.\\.\r\n");
            std::string o = out();
            std::vector<std::string> statuses;
            for (std::sregex_iterator it(o.begin(), o.end(), restart), end; it != end; ++it)
                statuses.push_back((*it)[2]);
            EXPECT_EQ(statuses, (std::vector<std::string>{"768", "15"})) << o;
            EXPECT_EQ(o.find("wait for"), std::string::npos) << o;
        }
}

// SIGTERM or SIGINT to the guard stops its service first (SIGKILL after a
// grace when it ignores SIGTERM), then the guard ends by that signal.
TEST_F(TaskwardenTest, StopSignalStopsTheServiceFirst)
{
    const struct {
        int sig;
        std::vector<std::string> service;
    } cases[] = {
        {SIGTERM, {"plain.svc", "sleep", "30"}},
        {SIGINT, {"plain.svc", "sleep", "30"}},
        {SIGTERM, {"plain.svc", "sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service.back() + " / signal " + std::to_string(c.sig));
        unlink((dir_ + "/runs").c_str());
        start(c.service, nullptr);
        ASSERT_TRUE(waitFor([&] { return runs() == 1; }, 10));
        const pid_t service = static_cast<pid_t>(std::stol(readFile(dir_ + "/runs")));
        ASSERT_EQ(kill(service, 0), 0);
        kill(pid_, c.sig);  // the guard alone, not its group
        EXPECT_EQ(waitExit(10), 128 + c.sig);
        EXPECT_EQ(kill(service, 0), -1) << "the service outlived its guard";
        EXPECT_EQ(runs(), 1);
        const std::string o = out();
        EXPECT_NE(o.find("[taskwarden] plain.svc(" + std::to_string(service) +
                         ") stopped, taskwarden ends on signal " + std::to_string(c.sig) + "\r\n"),
                  std::string::npos)
            << o;
        EXPECT_EQ(o.find("restart after"), std::string::npos) << o;
    }
}

TEST_F(TaskwardenTest, OtherServicesRestartAfterCleanExit)
{
    start({"plain.svc", "sh", "-c", "exit 0"}, nullptr, 120);
    ASSERT_TRUE(waitFor([&] { return runs() >= 4; }, 10));
    EXPECT_EQ(waitExit(0), -1);
    EXPECT_GE(countOf(out(), "[taskwarden] plain.svc("), 3);
    EXPECT_EQ(calls(), "");
}

TEST_F(TaskwardenTest, UxServiceKillsUxDaemonOnEveryExit)
{
    // Three clean exits, then a run that stays: the counts are compared once
    // nothing moves, not at a kill that may fall between a kill and its line.
    start({"orb.svc.ux", "step", "exit:0", "exit:0", "exit:0", "stay"}, nullptr);
    ASSERT_TRUE(waitFor([&] { return runs() >= 4 && countOf(out(), "restart after 50ms") >= 3; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(-pid_, SIGKILL);
    waitExit(5);
    EXPECT_EQ(runs(), 4);
    EXPECT_EQ(countOf(out(), "[taskwarden] orb.svc.ux("), 3);
    EXPECT_EQ(countOf(calls(), "killall -9 UxDaemon runs="), 3) << calls();
    EXPECT_EQ(countOf(err(), "orb.svc.ux exit, kill UxDaemon same time\n"), 3);
}

// A program that cannot be started is reported by the child and retried.
TEST_F(TaskwardenTest, FailingExecIsReportedAndRetried)
{
    const std::string longName = dir_ + "/" + std::string(300, 'a');
    struct Case {
        std::string prog;
        int err;
    } cases[] = {{"/nonexistent/dir/prog", 2}, {longName, 36 /* ENAMETOOLONG */}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prog.substr(0, 30));
        start({c.prog, "arg"}, nullptr);
        ASSERT_TRUE(waitFor([&] { return countOf(out(), "restart after 50ms") >= 3; }, 10));
        kill(-pid_, SIGKILL);
        waitExit(5);

        const std::string shown = c.prog.substr(0, 255);  // the name as kept, cut to 255
        std::string o = out();
        std::smatch m;
        std::regex pair("\\[taskwarden\\] execvp\\(" + shown + "\\) failed, error no = " + std::to_string(c.err) +
                        "\\.\r\n\\[taskwarden\\] " + shown +
                        "\\((\\d+)\\) exit with status 256, restart after 50ms \\.\\.\\.\r\n");
        ASSERT_TRUE(std::regex_search(o, m, pair)) << o.substr(0, 600);
        const std::string child = m[1];

        // The child logs the failure with its own pid; the guard logs the restart.
        std::string e = err();
        const std::string ts = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
        std::regex execLog(ts + "WARN \\(" + child + "\\|0x[0-9A-F]{8,16}\\)\\[taskwarden\\]\\[taskwarden\\.cpp: *\\d+\\] "
                           "\\[taskwarden\\] execvp\\(" + shown + "\\) failed, error no = " + std::to_string(c.err) + "\\.\n");
        EXPECT_TRUE(std::regex_search(e, execLog)) << e.substr(0, 600);
        std::regex restartLog(ts + "ERROR \\((\\d+)\\|0x[0-9A-F]{8,16}\\)\\[taskwarden\\]\\[taskwarden\\.cpp: *\\d+\\] "
                              "\\[taskwarden\\] " + shown + "\\(" + child + "\\) exit with status 256, restart after 50ms \\.\\.\\.\n");
        ASSERT_TRUE(std::regex_search(e, m, restartLog)) << e.substr(0, 600);
        EXPECT_NE(m[1], child);
    }
}

struct CrashCase {
    const char* name;      // test label
    const char* service;   // argv[1]; "UITDIR" is replaced by a path containing "uit."
    const char* crashMax;  // ORB_REBOOT_AFTER_CRASH_TIMES, null = unset
    long uptime;           // seconds on the monotonic clock at start
    int rebootAtRun;       // run after which the reboot sequence starts, 0 = never
    int watchRuns;         // for "never": runs to watch
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class TaskwardenCrashTest : public TaskwardenTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(TaskwardenCrashTest, RebootSequenceStartsPastTheLimit)
{
    const CrashCase& c = GetParam();
    std::string service = c.service;
    if (service == "UITDIR") {
        std::string uitDir = dir_ + "/vendor.uit.apps";
        ASSERT_EQ(mkdir(uitDir.c_str(), 0755), 0);
        service = uitDir + "/app";
        writeScript(service, "echo $$ >> \"$TW_REC/runs\"\nexec \"$@\"\n");
    }
    start({service, "sh", "-c", "exit 0"}, c.crashMax, c.uptime);
    if (c.rebootAtRun > 0) {
        // The sequence starts after run n; the guard goes on afterwards.
        ASSERT_TRUE(waitFor([&] { return calls().find("ps -auxw") != std::string::npos; }, 60)) << runs();
        const std::string n = std::to_string(c.rebootAtRun);
        EXPECT_EQ(calls().rfind("journalctl  runs=" + n + "\nps -auxw runs=" + n + "\n", 0), 0u) << calls();
        EXPECT_EQ(countOf(err(), " WARN "), 1);
        EXPECT_NE(err().find("[taskwarden][taskwarden.cpp:"), std::string::npos);
        EXPECT_NE(err().find("] restart too many times, reboot the system!\n"), std::string::npos);
    } else {
        ASSERT_TRUE(waitFor([&] { return runs() > c.watchRuns; }, c.watchRuns * 0.5 + 10));
        EXPECT_EQ(calls(), "");
        EXPECT_EQ(err().find("restart too many times"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TaskwardenCrashTest,
    ::testing::Values(
        CrashCase{"UnsetMeansTen", "some.uit.app", nullptr, 120, 11, 0},
        CrashCase{"ExactUiName", "Camera", "2", 120, 3, 0},
        CrashCase{"PathWithUit", "UITDIR", "1", 120, 2, 0},
        CrashCase{"LowEightBitsOf300", "some.uit.app", "300", 120, 45, 0},
        CrashCase{"ZeroTurnsCountingOff", "some.uit.app", "0", 120, 0, 30},
        CrashCase{"TwoFiftySixIsZero", "some.uit.app", "256", 120, 0, 30},
        CrashCase{"TwoFiftyFiveNeverAsCountWraps", "some.uit.app", "255", 120, 0, 260},
        CrashCase{"NotUiName", "CameraX", "2", 120, 0, 15},
        CrashCase{"FirstMinuteNotCounted", "some.uit.app", "2", 5, 0, 15}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// The whole sequence, in order with its pauses, then again on the next
// counted restart.
TEST_F(TaskwardenTest, RebootCommandsRunAfterThirdCountedRestart)
{
    start({"some.uit.app", "sh", "-c", "exit 3"}, "2", 120);
    // The guard's output is complete up to its first pause.
    ASSERT_TRUE(waitFor([&] { return calls().find(": sleep(30)") != std::string::npos; }, 20)) << calls();
    std::string o = out();
    EXPECT_EQ(countOf(o, "[taskwarden] some.uit.app("), 3);
    EXPECT_EQ(countOf(o, "exit with status 768, restart after 50ms ...\r\n"), 3);
    EXPECT_NE(o.find("stub weston journal line\n"), std::string::npos);
    EXPECT_EQ(o.find("unrelated journal line"), std::string::npos);
    EXPECT_NE(o.find("stub process list\n"), std::string::npos);

    ASSERT_TRUE(waitFor([&] { return countOf(calls(), "journalctl") == 2; }, 20)) << calls();
    const std::string first = "journalctl  runs=3\n"
                              "ps -auxw runs=3\n"
                              "taskwarden: sleep(30), cut to 0 s\n"
                              "orb.util.powerctrl --reboot runs=3\n"
                              "taskwarden: sleep(5), cut to 0 s\n"
                              "orb.util.remote.reboot  runs=3\n"
                              "taskwarden: sleep(5), cut to 0 s\n"
                              "reboot -f runs=3\n";
    const std::string c = calls();
    EXPECT_EQ(c.substr(0, first.size()), first);
    EXPECT_EQ(c.find("journalctl  runs=4\n"), first.size()) << c;
}

}  // namespace
