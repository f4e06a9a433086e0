// Whole-operation timings of the update algorithms and the package check,
// each beside a reference tool on the same bytes in the same run.
//
//   upg_bench [mmc|nor|pkg ...]   (default: all three)
//
// mmc and nor need the virtual board (bench/run.sh starts it); pkg runs
// anywhere.  Each side runs REPS times, alternating; medians are compared.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "PkgWriter.h"
#include "RecoveryUpgrade.h"
#include "UpdateAlgorithms.h"
#include "UpgradeIpc.h"

namespace {

// Each side runs five times. After sorting, the median is the third value, so a single slow or
// fast run on either side does not move the result.
constexpr int REPS = 5;
const char* const SCRATCH = "/var/tmp";

// Times one call of fn on the steady clock and ANDs its result into *ok. fn() is evaluated before
// *ok, so every repetition still runs after a failure, and one failed run stays recorded for the
// whole comparison.
double seconds(const std::function<bool()>& fn, bool* ok)
{
    auto t0 = std::chrono::steady_clock::now();
    *ok = fn() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the vector by value, so the caller's order is untouched. With an odd count such as REPS,
// index size/2 is the true middle. The vector must hold at least one value.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs ours and the reference alternately; prints one result line.
bool compare(const char* what, const char* refName, double mib, const std::function<bool()>& ours,
             const std::function<bool()>& ref, const char* aim)
{
    // a holds our times and b the reference's. Alternating inside each pass means a drift of the
    // host, such as cache state or other load, falls on both sides alike.
    std::vector<double> a, b;
    bool ok = true;
    for (int i = 0; i < REPS; i++) {
        a.push_back(seconds(ours, &ok));
        b.push_back(seconds(ref, &ok));
    }
    // Rates are MiB over median seconds. For example, 2.2 s against 2.0 s for 256 MiB prints 116.4
    // and 128.0 MiB/s and ratio 1.10x. The aim is only printed; it never changes ok.
    double ma = median(a), mb = median(b);
    fprintf(stderr, "%-34s %8.3f s %7.1f MiB/s | %-26s %8.3f s %7.1f MiB/s | ratio %5.2fx  (aim: %s)%s\n", what, ma,
            mib / ma, refName, mb, mib / mb, ma / mb, aim, ok ? "" : "  [A RUN FAILED]");
    return ok;
}

// All output of the command is discarded. The result is true only when system() returns zero, that
// is, when the shell ran and the command exited with status 0.
bool sh(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Pseudo-random module data, the same on every pass.
class RandomSource : public PkgSource {
public:
    explicit RandomSource(uint64_t size) : m_size(size) {}
    // Restores the starting count and seed, so every pass after a rewind yields the same byte
    // sequence.
    bool rewind() override
    {
        m_done = 0;
        m_seed = 12345;
        return true;
    }
    ssize_t read(uint8_t* buf, size_t len) override
    {
        // Gives at most the bytes still left, and 0 once size bytes were handed out. Each byte is
        // bits 16..23 of a 32-bit linear congruential step that wraps modulo 2^32.
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_size - m_done));
        for (size_t i = 0; i < n; i++) {
            m_seed = m_seed * 1103515245u + 12345u;
            buf[i] = static_cast<uint8_t>(m_seed >> 16);
        }
        m_done += n;
        return static_cast<ssize_t>(n);
    }
    std::string name() const override { return "random data"; }

private:
    uint64_t m_size;
    uint64_t m_done = 0;
    uint32_t m_seed = 12345;
};

// A one-module package: header, the record at 512, data at 1024.
struct Package {
    std::string path;
    int fd = -1;
    ModuleInfo mod;

    // Writes a zeroed header with the project name and one module whose slot-a target is toPath at
    // toOffset, using the same algorithm for both slots and dataSize bytes of RandomSource data.
    // The descriptor stays open read-write so the benchmarks read the package back through it.
    bool build(const std::string& file, uint64_t dataSize, int32_t alg, const char* toPath, uint64_t toOffset)
    {
        path = file;
        PkgHeader h;
        memset(&h, 0, sizeof(h));
        snprintf(h.project, sizeof(h.project), "LumenoD3");
        RandomSource data(dataSize);
        std::vector<PkgWriterModule> mods(1);
        ModuleInfo& m = mods[0].info;
        memset(&m, 0, sizeof(m));
        snprintf(m.name, sizeof(m.name), "bench");
        m.alg_a = m.alg_b = static_cast<UpdAlg>(alg);
        snprintf(m.toPath_a, sizeof(m.toPath_a), "%s", toPath);
        m.toOffset_a = toOffset;
        mods[0].data = &data;

        fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        std::string err;
        if (!pkgWrite(fd, &h, mods, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
        // mod is copied from mods[0].info after pkgWrite, since m refers to that element.
        mod = m;
        // Flushing before any timing keeps the write-back of the fresh package out of the first
        // measured run.
        return fsync(fd) == 0;
    }
    // path is set before open, so even a failed build leaves its scratch file to be closed and
    // removed here.
    ~Package()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Runs the module's algorithm on its step for slot a, as a package driver does.
bool runModule(RecoveryUpgrade& upg, Package& p)
{
    // Marks the shared upgrade flag for slot 'a', builds a plan step from the stored record and
    // its slot-a partition, and runs it through UpdateContext. A missing shared context or no
    // algorithm object gives false.
    ShmDataCtx* ctx = upg.getShmDataCtx();
    if (ctx == nullptr)
        return false;
    ctx->upgFlag.magic = UPG_FLAG_MAGIC;
    ctx->upgFlag.slot = 'a';
    PlanStep step;
    step.record = p.mod;
    step.target.part = updPartForSlot(p.mod, 'a');
    RecoveryUpgrade* s = newUpdateAlgorithm(p.fd, step);
    if (s == nullptr)
        return false;
    UpdateContext c(s);
    return c.update();
}

// Our output is quietened: the algorithms log a few lines per run.
bool quiet(const std::function<bool()>& fn)
{
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    bool ok = fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return ok;
}

bool benchMmc(RecoveryUpgrade& upg)
{
    // 256 << 20 bytes is 256 MiB; the 256 handed to compare is that same size in MiB for the
    // rates.
    const uint64_t size = 256ull << 20;
    const char* dev = "/dev/mmcblk0p6";
    Package p;
    if (!p.build(std::string(SCRATCH) + "/upg_bench_mmc.pkg", size, MMCBLK, dev, 0)) {
        fprintf(stderr, "mmc: cannot build the package: %s\n", strerror(errno));
        return false;
    }
    // dd skips the 1024 bytes before the data and copies exactly size bytes to offset 0 of the
    // partition, the module's target. conv=fsync puts the flush inside dd's time.
    const std::string dd = "dd if=" + p.path + " of=" + dev +
                           " bs=1M conv=fsync iflag=skip_bytes,count_bytes skip=1024 count=" + std::to_string(size);
    return compare("MmcblkUpgrade 256 MiB -> p6", "dd bs=1M conv=fsync", 256, [&] { return quiet([&] { return runModule(upg, p); }); },
                   [&] { return sh(dd); }, "<= 1.1x");
}

bool benchNor(RecoveryUpgrade& upg)
{
    const uint64_t size = 2ull << 20;
    Package p;
    if (!p.build(std::string(SCRATCH) + "/upg_bench_nor.pkg", size, NORFLASH, "/dev/mtd0", 0)) {
        fprintf(stderr, "nor: cannot build the package: %s\n", strerror(errno));
        return false;
    }
    // flashcp takes a plain image and writes it from offset 0.
    const std::string img = std::string(SCRATCH) + "/upg_bench_nor.img";
    // Copies everything from byte 1024 to the end, which is the module data alone, into a plain
    // image for flashcp.
    if (!sh("dd if=" + p.path + " of=" + img + " bs=1M iflag=skip_bytes skip=1024"))
        return false;
    bool ok = compare("NorflashUpgrade 2 MiB -> mtd0@0", "flashcp", 2, [&] { return quiet([&] { return runModule(upg, p); }); },
                      [&] { return sh("flashcp " + img + " /dev/mtd0"); }, "<= 1.0x");
    // The image is removed whether or not the comparison succeeded.
    unlink(img.c_str());
    return ok;
}

bool benchPkg(RecoveryUpgrade& upg)
{
    const uint64_t size = 256ull << 20;
    Package p;
    // /dev/null as target: this package is only read and checked, never written anywhere.
    if (!p.build(std::string(SCRATCH) + "/upg_bench_pkg.pkg", size, MMCBLK, "/dev/null", 0)) {
        fprintf(stderr, "pkg: cannot build the package: %s\n", strerror(errno));
        return false;
    }
    // md5sum reads the same covered bytes, from a file of their own.
    const std::string covered = std::string(SCRATCH) + "/upg_bench_pkg.covered";
    // skip=512 drops only the header, so the record and the data reach md5sum.
    if (!sh("dd if=" + p.path + " of=" + covered + " bs=1M iflag=skip_bytes skip=512"))
        return false;
    // "report" sets no target ratio; the line is for information.
    bool ok = compare("pkgIsValid 256 MiB (128-byte reads)", "md5sum", 256, [&] { return quiet([&] { return upg.pkgIsValid(p.fd); }); },
                      [&] { return sh("md5sum " + covered); }, "report");
    unlink(covered.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // With no arguments all three run in the order mmc, nor, pkg. A name given twice runs twice.
    std::vector<std::string> which;
    for (int i = 1; i < argc; i++)
        which.push_back(argv[i]);
    if (which.empty())
        which = {"mmc", "nor", "pkg"};
    // One RecoveryUpgrade serves every bench, so all of them use the same shared-data context.
    RecoveryUpgrade upg;
    bool ok = true;
    for (const std::string& w : which) {
        if (w == "mmc")
            ok = benchMmc(upg) && ok;
        else if (w == "nor")
            ok = benchNor(upg) && ok;
        else if (w == "pkg")
            ok = benchPkg(upg) && ok;
        else {
            // An unknown name stops at once with status 2, after any benches named before it have
            // already run.
            fprintf(stderr, "usage: upg_bench [mmc|nor|pkg ...]\n");
            return 2;
        }
    }
    // Exit status 1 when any requested bench failed.
    return ok ? 0 : 1;
}
