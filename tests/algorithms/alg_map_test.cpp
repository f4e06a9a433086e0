// The UpdAlg-to-class mapping and the frame's parameter check, built with the
// decoder (as libupgrade) and without it (as recovery_updater).
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "UpdateAlgorithms.h"

namespace {

ModuleInfo named(const char* name)
{
    ModuleInfo m;
    memset(&m, 0, sizeof(m));
    snprintf(m.name, sizeof(m.name), "%s", name);
    return m;
}

struct Row {
    int32_t alg;
    const char* cls;  // nullptr: no class
};

#ifdef ALG_WITH_DECODER
#define AlgMap AlgMapWithDecoder
const char* const kDecoder = "DecoderUpgrade";
#else
#define AlgMap AlgMapNoDecoder
const char* const kDecoder = nullptr;
#endif

TEST(AlgMap, EachNumberMapsToItsClassOrNone)
{
    const Row rows[] = {
        {NORFLASH, "NorflashUpgrade"}, {MMCBLK, "MmcblkUpgrade"},     {MMCBLKBOOT0, "MmcblkUpgrade"},
        {MMCBLKBOOT1, "MmcblkUpgrade"}, {FILESYSTEM, "TarPkgUpgrade"}, {REMOTE_MCU, "RemoteMcuUpgrade"},
        {NOR_ERASE, nullptr},           {MMCBLK_FORMAT, nullptr},      {FS_FORMAT, "FsFmtUpgrade"},
        {RESERVE, nullptr},             {DECODER_TP68XX, kDecoder},    {MAX_ALG, nullptr},
        {12, nullptr},                  {-1, nullptr},                 {0x7fffffff, nullptr},
    };
    const ModuleInfo mod = named("kernel");
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        RecoveryUpgrade* s = newUpdateAlgorithm(r.alg, 3, 512, mod);
        std::string log = testing::internal::GetCapturedStdout();
        if (r.cls == nullptr) {
            EXPECT_EQ(s, nullptr) << r.alg;
            EXPECT_NE(log.find(" #### module(kernel) update algorithm(" + std::to_string(r.alg) + ") mismatch!\n"),
                      std::string::npos)
                << log;
            continue;
        }
        ASSERT_NE(s, nullptr) << r.alg;
        EXPECT_NE(std::string(typeid(*s).name()).find(r.cls), std::string::npos)
            << r.alg << " made " << typeid(*s).name();
        EXPECT_EQ(log, "");
        UpdateContext c(s);  // owns and frees it
    }
}

// The mismatch line never runs past the record's name field.
TEST(AlgMap, UnterminatedNameIsPrintedBounded)
{
    ModuleInfo mod;
    memset(&mod, 'N', sizeof(mod));
    testing::internal::CaptureStdout();
    EXPECT_EQ(newUpdateAlgorithm(RESERVE, 3, 512, mod), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("module(" + std::string(64, 'N') + ") update algorithm(9) mismatch!"), std::string::npos)
        << log;
}

// Every class refuses a negative package descriptor before touching anything.
TEST(AlgMap, NegativeDescriptorFailsAtOnce)
{
    const ModuleInfo mod = named("m");
    for (int32_t alg : {NORFLASH, MMCBLK, MMCBLKBOOT0, FILESYSTEM, REMOTE_MCU, FS_FORMAT, DECODER_TP68XX}) {
        RecoveryUpgrade* s = newUpdateAlgorithm(alg, -1, 512, mod);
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
