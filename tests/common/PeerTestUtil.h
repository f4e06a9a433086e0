// Helpers for tests that run an update against a peer simulator on the
// board: a one-module package, the peer's options and records, captured log
// output, a watch on the device node, and a fixture that runs one update
// with all of them, on a time-scaled copy of the peer's protocol unless a
// test asks for the unit's own.
#pragma once

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "PeerXfer.h"
#include "PkgWriter.h"
#include "PlanStepUtil.h"
#include "RecoveryUpgrade.h"
#include "TestUtil.h"
#include "UpdateAlgorithms.h"
#include "UpgradeIpc.h"

namespace peertest {

inline std::string stateDir()
{
    const char* s = getenv("BOARDSIM_STATE");
    return s ? s : "/tmp";
}
inline std::string peerDir(const std::string& peer) { return stateDir() + "/" + peer; }
inline std::string peerLogPath(const std::string& peer) { return stateDir() + "/" + peer + ".log"; }

// The general helpers, under the names these tests use.
inline std::string readFile(const std::string& path) { return testutil::readText(path); }
inline size_t countOf(const std::string& hay, const std::string& needle) { return testutil::count(hay, needle); }
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return testutil::bytes(n, seed); }
inline std::string md5Hex(const void* data, size_t n)
{
    return testutil::hex(testutil::md5(static_cast<const uint8_t*>(data), n));
}

// Misbehaviour of the peer for the next update.  The file is written even
// when empty: the peer takes a new file as the start of a new update.
inline void setPeerOptions(const std::string& peer, const std::string& opts)
{
    mkdir(peerDir(peer).c_str(), 0755);
    std::string path = peerDir(peer) + "/options";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(opts.c_str(), f);
    fclose(f);
}

// One "key=value ..." line per run the peer finished.
inline std::vector<std::map<std::string, std::string>> peerReports(const std::string& peer)
{
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream lines(readFile(peerDir(peer) + "/report"));
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> m;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

inline std::string peerImage(const std::string& peer) { return readFile(peerDir(peer) + "/image.bin"); }

// A package file with the module's data at 1024 and the record in the shared
// context, as a package walker leaves it before running the algorithm.
inline int makeModule(RecoveryUpgrade& upg, const char* name, int32_t alg, const std::vector<uint8_t>& data)
{
    ShmDataCtx* ctx = upg.getShmDataCtx();
    if (ctx == nullptr)
        return -1;
    PkgHeader h;
    memset(&h, 0, sizeof(h));
    PkgMemorySource src(data);
    std::vector<PkgWriterModule> mods(1);
    ModuleInfo& m = mods[0].info;
    memset(&m, 0, sizeof(m));
    snprintf(m.name, sizeof(m.name), "%s", name);
    m.alg_a = static_cast<UpdAlg>(alg);
    m.alg_b = static_cast<UpdAlg>(alg);
    mods[0].data = &src;
    const char* path = "/tmp/peer_pkg.bin";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    std::string err;
    if (!pkgWrite(fd, &h, mods, &err)) {
        ADD_FAILURE() << err;
        close(fd);
        return -1;
    }
    ctx->moduleInfo = m;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Standard output of the code under test, into a file while it runs.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int fd = open(m_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { stop(); }
    std::string stop()
    {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
            m_text = readFile(m_path);
            // Keep the log visible in the test's own output.
            fwrite(m_text.data(), 1, m_text.size(), stdout);
        }
        return m_text;
    }

private:
    const char* m_path = "/tmp/peer_test_stdout.log";
    int m_saved = -1;
    std::string m_text;
};

// Counts opens of a device node (through any path) while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const char* dev)
    {
        char real[PATH_MAX];
        if (realpath(dev, real) == nullptr)
            return;
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0 && inotify_add_watch(m_fd, real, IN_OPEN) >= 0)
            m_ok = true;
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_ok; }
    int opens()
    {
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof(buf))) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                if (ev->mask & IN_OPEN)
                    m_opens++;
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return m_opens;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    int m_opens = 0;
};

struct Outcome {
    bool ok = false;
    std::string log;
    int opens = 0;
    double seconds = 0;
    // The peer's report lines of this update's runs.
    std::vector<std::map<std::string, std::string>> runs;
};

// A log line and how often it must appear (kSome: at least once; 0: never).
constexpr size_t kSome = SIZE_MAX;
using LineCount = std::pair<const char*, size_t>;

inline void expectLines(const std::string& log, const std::vector<LineCount>& lines)
{
    for (const auto& line : lines) {
        if (line.second == kSome) {
            EXPECT_NE(log.find(line.first), std::string::npos) << line.first;
        } else {
            EXPECT_EQ(countOf(log, line.first), line.second) << line.first;
        }
    }
}

// An image refused before the peer's line was opened: the line naming the
// reason, and no transfer begun.
inline void expectRefusedBeforeOpen(const Outcome& o, const char* line)
{
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.log.find(line), std::string::npos) << line;
    EXPECT_EQ(o.log.find("start to update"), std::string::npos);
    EXPECT_EQ(o.opens, 0);
    EXPECT_TRUE(o.runs.empty());
}

// A peer that would hold the update for ever: the update failed within
// [minSeconds, maxSeconds], never said success, left a bounded log and the
// lines of the bound that caught it.
inline void expectBoundedFailure(const Outcome& o, const std::vector<LineCount>& lines, double minSeconds,
                                 double maxSeconds)
{
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.log.find("success"), std::string::npos);
    expectLines(o.log, lines);
    EXPECT_GE(o.seconds, minSeconds);
    EXPECT_LE(o.seconds, maxSeconds);
    EXPECT_LT(countOf(o.log, "\n"), 1000u);
}

// The protocol with the times of its final-status phase cut to a fifth: the
// overall bound (6 s) and the pause after a hung-up read (100 ms), which
// stay in the unit's proportion (twelve pauses well within the bound).  The
// same engine and lines; a lasting silence is caught in seconds.  The waits
// for the peer's answer keep the unit's values: the peers on the board are
// programs that answer at their own pace, and a shorter wait would turn
// their scheduling delays into faults.  So do the base of the data phase's
// bound, which must outlast twelve such waits, and the pause after a
// hung-up read while serving, which costs little.
constexpr int kTimeScale = 5;
inline PeerProtocol timeScaled(const PeerProtocol& unit)
{
    PeerProtocol p = unit;
    p.statusBoundUs /= kTimeScale;
    p.statusHangupUs /= kTimeScale;
    return p;
}

// One update of a one-module package through the algorithm alg, against the
// peer behind dev: by default the algorithm's engine on timeScaled(unit);
// with fullTime the algorithm itself, as the unit runs it.
class PeerBoardTest : public testing::Test {
protected:
    PeerBoardTest(const char* peer, const char* module, int32_t alg, const char* dev, const PeerProtocol& unit)
        : m_peer(peer), m_module(module), m_alg(alg), m_dev(dev), m_scaled(timeScaled(unit))
    {
    }

    RecoveryUpgrade upg;
    int pkg = -1;
    bool fullTime = false;

    void TearDown() override
    {
        if (pkg >= 0)
            close(pkg);
    }

    Outcome runUpdate(const std::vector<uint8_t>& image, const std::string& opts)
    {
        Outcome o;
        const size_t before = peerReports(m_peer).size();
        setPeerOptions(m_peer, opts);
        if (pkg >= 0)
            close(pkg);
        pkg = makeModule(upg, m_module, m_alg, image);
        EXPECT_GE(pkg, 0);
        OpenWatch watch(m_dev);
        EXPECT_TRUE(watch.ok());
        auto t0 = std::chrono::steady_clock::now();
        {
            StdoutCapture cap;
            const PlanStep step = testutil::stepFor(upg.getShmDataCtx()->moduleInfo);
            if (fullTime) {
                UpdateContext ctx(newUpdateAlgorithm(pkg, step));
                o.ok = ctx.update();
            } else {
                std::unique_ptr<RecoveryUpgrade> self(newUpdateAlgorithm(pkg, step));
                o.ok = self != nullptr && PeerTransfer(m_scaled).update(*self, pkg, step.record);
            }
            o.log = cap.stop();
        }
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        o.opens = watch.opens();
        auto all = peerReports(m_peer);
        if (all.size() > before)
            o.runs.assign(all.begin() + static_cast<long>(before), all.end());
        return o;
    }

    // The peer's last run received the whole image and reported success;
    // starts, when given, is the number of start commands it counted.
    void expectDelivered(const std::vector<uint8_t>& image, const char* starts = nullptr)
    {
        std::string got = peerImage(m_peer);
        ASSERT_EQ(got.size(), image.size());
        EXPECT_TRUE(memcmp(got.data(), image.data(), image.size()) == 0) << "image differs at the peer";
        auto reports = peerReports(m_peer);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back()["match"], "1");
        EXPECT_EQ(reports.back()["status"], "3");
        if (starts != nullptr) {
            EXPECT_EQ(reports.back()["starts"], starts);
        }
        EXPECT_EQ(reports.back()["md5"], md5Hex(image.data(), image.size()));
    }

private:
    const char* m_peer;
    const char* m_module;
    int32_t m_alg;
    const char* m_dev;
    PeerProtocol m_scaled;
};

} // namespace peertest
