// Cost of one progress picture at 1280 x 720 beside a plain memcpy of one
// frame, the floor of anything that touches every pixel once.
//
//   client_bench draw    in memory: the picture (bar, texts, logo) only
//   client_bench board   on the board's display: set-up once, then the
//                        picture with its page flip (run the board with
//                        --no-screen-series, or the PNG writing is timed too)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <vector>

#include "UpgradeUI.h"

namespace {

constexpr int REPS = 60;
constexpr uint32_t W = 1280, H = 720;

double cpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double g_cpu;  // median processor time of the last medianMs

// Median wall time; the processor time tells a busy host from slow code.
template <typename Fn>
double medianMs(Fn fn)
{
    std::vector<double> t, c;
    for (int i = 0; i < REPS; i++) {
        const double c0 = cpuMs();
        auto t0 = std::chrono::steady_clock::now();
        fn(i);
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        c.push_back(cpuMs() - c0);
    }
    std::sort(t.begin(), t.end());
    std::sort(c.begin(), c.end());
    g_cpu = c[c.size() / 2];
    return t[t.size() / 2];
}

void report(const char* what, double ours, double floor)
{
    const double cpu = g_cpu;
    printf("%-44s %7.3f ms (cpu %7.3f) | memcpy of one frame %7.3f ms | ratio %6.1fx  (aim: under 5 ms)\n", what,
           ours, cpu, floor, ours / floor);
}

double memcpyFloor()
{
    std::vector<uint32_t> a(W * H, 0x00102030), b(W * H);
    return medianMs([&](int i) {
        a[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        memcpy(b.data(), a.data(), a.size() * 4);
        asm volatile("" : : "r"(b.data()) : "memory");
    });
}

int benchDraw(const char* logo)
{
    std::vector<uint32_t> mem[2] = {std::vector<uint32_t>(W * H), std::vector<uint32_t>(W * H)};
    ScreenFrame frame[2];
    for (int i = 0; i < 2; i++) {
        frame[i].pixels = mem[i].data();
        frame[i].width = static_cast<int>(W);
        frame[i].height = static_cast<int>(H);
        frame[i].stride = static_cast<int>(W);
    }
    UpgradeUI ui;
    ui.setLogoPath(logo);
    ui.loadResource();
    if (!ui.setupSurfaces(frame[0], frame[1]))
        return 1;
    const double ours = medianMs([&](int i) {
        ui.showUI("Note : Please do not cut off power or remove USB device.", "1.0", static_cast<unsigned>(i % 101));
    });
    const double cpu = g_cpu;
    const double floor = memcpyFloor();
    g_cpu = cpu;
    report("picture in memory (bar, 2 texts, logo)", ours, floor);
    return 0;
}

int benchBoard()
{
    UpgradeUI* ui = UpgradeUI::getInstance();
    ui->init();
    if (!ui->ready())
        return 1;
    const double ours = medianMs([&](int i) { ui->showUI("SYNC", "1.0", static_cast<unsigned>(i % 101)); });
    const double cpu = g_cpu;
    const double floor = memcpyFloor();
    g_cpu = cpu;
    report("picture + page flip on the board (SYNC layout)", ours, floor);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "draw")
        return benchDraw(argc > 2 ? argv[2] : UI_LOGO_FILE);
    if (mode == "board")
        return benchBoard();
    fprintf(stderr, "usage: client_bench draw [LOGO] | board\n");
    return 2;
}
