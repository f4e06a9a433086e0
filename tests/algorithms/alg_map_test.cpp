// The UpdAlg-to-class mapping and the frame's parameter check, built with the
// decoder (as libupgrade) and without it (as recovery_updater).
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "UpdateAlgorithms.h"

namespace {

ModuleInfo named(const char* name)
{
    ModuleInfo m;
    memset(&m, 0, sizeof(m));
    snprintf(m.name, sizeof(m.name), "%s", name);
    return m;
}

// A step whose resolved target has the number alg.
PlanStep stepOf(int32_t alg, const ModuleInfo& mod)
{
    PlanStep s;
    s.record = mod;
    s.target.part.alg = static_cast<UpdAlg>(alg);
    return s;
}

constexpr uint32_t R = ALG_USE_RECOVERY;
constexpr uint32_t RS = ALG_USE_RECOVERY | ALG_USE_RECOVERY_SYSTEM;

struct Row {
    int32_t alg;
    const char* cls;  // nullptr: no class
    uint32_t uses;
};

#ifdef ALG_WITH_DECODER
#define AlgMap AlgMapWithDecoder
const char* const kDecoder = "DecoderUpgrade";
#else
#define AlgMap AlgMapNoDecoder
const char* const kDecoder = nullptr;
#endif

// Every number a package can hold, with the class this program must have for
// it and who besides the server may run it.
const Row kRows[] = {
    {NORFLASH, "NorflashUpgrade", RS}, {MMCBLK, "MmcblkUpgrade", RS},     {MMCBLKBOOT0, "MmcblkUpgrade", RS},
    {MMCBLKBOOT1, "MmcblkUpgrade", RS}, {FILESYSTEM, "TarPkgUpgrade", R}, {REMOTE_MCU, "RemoteMcuUpgrade", R},
    {NOR_ERASE, nullptr, 0},            {MMCBLK_FORMAT, nullptr, 0},      {FS_FORMAT, "FsFmtUpgrade", R},
    {RESERVE, nullptr, 0},              {DECODER_TP68XX, kDecoder, 0},    {MAX_ALG, nullptr, 0},
    {12, nullptr, 0},                   {-1, nullptr, 0},                 {0x7fffffff, nullptr, 0},
};

// The registrations this program's objects made are exactly the table: no
// number more, none less, none twice.
TEST(AlgMap, RegistryHoldsExactlyTheTable)
{
    std::vector<std::string> want, got;
    for (const Row& r : kRows) {
        if (r.cls != nullptr)
            want.push_back(std::to_string(r.alg) + " " + r.cls + " " + std::to_string(r.uses));
    }
    for (const AlgEntry& e : updateAlgorithms())
        got.push_back(std::to_string(e.alg) + " " + e.className + " " + std::to_string(e.uses));
    EXPECT_EQ(got, want);
}

TEST(AlgMap, EachNumberMapsToItsClassOrNone)
{
    const ModuleInfo mod = named("kernel");
    for (const Row& r : kRows) {
        // The server's driver asks for nothing more; recovery_updater's two
        // passes ask for their bit.
        for (uint32_t need : {static_cast<uint32_t>(ALG_USE_SERVER), R, RS}) {
            SCOPED_TRACE(std::to_string(r.alg) + " need " + std::to_string(need));
            testing::internal::CaptureStdout();
            RecoveryUpgrade* s = newUpdateAlgorithm(3, stepOf(r.alg, mod), need);
            std::string log = testing::internal::GetCapturedStdout();
            if (r.cls == nullptr || (r.uses & need) != need) {
                EXPECT_EQ(s, nullptr);
                EXPECT_NE(log.find(" #### module(kernel) update algorithm(" + std::to_string(r.alg) + ") mismatch!\n"),
                          std::string::npos)
                    << log;
                continue;
            }
            ASSERT_NE(s, nullptr);
            EXPECT_NE(std::string(typeid(*s).name()).find(r.cls), std::string::npos) << " made " << typeid(*s).name();
            EXPECT_EQ(log, "");
            UpdateContext c(s);  // owns and frees it
        }
    }
}

#ifndef ALG_WITH_DECODER
// recovery_updater is linked like this test: its own file carries the
// algorithms' registrations, the decoder's not.
TEST(AlgMap, RecoveryUpdaterIsLinkedWithoutTheDecoder)
{
    const std::string bin = testutil::readText(std::string(UPG_BIN_DIR) + "/recovery_updater");
    ASSERT_FALSE(bin.empty());
    for (const Row& r : kRows) {
        if (r.cls != nullptr) {
            EXPECT_NE(bin.find(r.cls), std::string::npos) << r.cls;
        }
    }
    EXPECT_EQ(bin.find("DecoderUpgrade"), std::string::npos);
}
#endif

// The mismatch line never runs past the record's name field.
TEST(AlgMap, UnterminatedNameIsPrintedBounded)
{
    ModuleInfo mod;
    memset(&mod, 'N', sizeof(mod));
    testing::internal::CaptureStdout();
    EXPECT_EQ(newUpdateAlgorithm(3, stepOf(RESERVE, mod)), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("module(" + std::string(64, 'N') + ") update algorithm(9) mismatch!"), std::string::npos)
        << log;
}

// Every class refuses a negative package descriptor before touching anything.
TEST(AlgMap, NegativeDescriptorFailsAtOnce)
{
    const ModuleInfo mod = named("m");
    for (int32_t alg : {NORFLASH, MMCBLK, MMCBLKBOOT0, FILESYSTEM, REMOTE_MCU, FS_FORMAT, DECODER_TP68XX}) {
        RecoveryUpgrade* s = newUpdateAlgorithm(-1, stepOf(alg, mod));
        if (s == nullptr) {
            EXPECT_EQ(alg, DECODER_TP68XX);
            continue;
        }
        UpdateContext c(s);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.update()) << alg;
        std::string log = testing::internal::GetCapturedStdout();
        // Printed as the algorithm's own update() line, also where a shared
        // step prints it.
        EXPECT_NE(log.find("[ERROR][update:"), std::string::npos) << alg << ": " << log;
        EXPECT_NE(log.find("] update Parameters error!\n"), std::string::npos) << alg << ": " << log;
    }
}

// A context around no strategy does nothing and reports failure.
TEST(AlgMap, EmptyContextFails)
{
    UpdateContext c(nullptr);
    EXPECT_FALSE(c.update());
}

} // namespace
