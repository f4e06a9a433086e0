// Packages whose digest and length are right but whose module records lie,
// each with the line that names the fault.  One list for every reader of
// packages: the recovery updater (which must write nothing), the library's
// check and upgpkg verify.
#pragma once

#include <cstdint>
#include <vector>

#include "RawPkg.h"

namespace badpkg {

struct BadPackage {
    const char* what;
    void (*spoil)(std::vector<uint8_t>& b);
    const char* line;
};

// The package they spoil: a recovery module and a kernel on eMMC, a boot
// loader on NOR, records and data one after the other.
inline std::vector<RawModule> modules()
{
    std::vector<RawModule> m(3);
    m[0].name = "recovery", m[0].data = testutil::bytes(8192, 1), m[0].pathA = m[0].pathB = "/dev/mmcblk0p9";
    m[1].name = "kernel", m[1].data = testutil::bytes(8192, 2), m[1].pathA = m[1].pathB = "/dev/mmcblk0p5";
    m[2].name = "uboot", m[2].data = testutil::bytes(0x10000, 3), m[2].pathA = m[2].pathB = "/dev/mtd0";
    m[2].algA = m[2].algB = 0;  // NORFLASH
    m[2].offA = m[2].offB = 0x100000;
    return m;
}

inline std::vector<uint8_t> package() { return rawPackage(RawHeader(), modules()); }

// Record positions in package().
constexpr size_t REC0 = 512;
constexpr size_t REC1 = REC0 + 512 + 8192;
constexpr size_t REC2 = REC1 + 512 + 8192;

// Length and digest made right again after a record was changed.
inline void reseal(std::vector<uint8_t>& b)
{
    rawPutLE(b, 200, b.size() - 512, 8);
    std::vector<uint8_t> md5 = testutil::md5(b.data() + 512, b.size() - 512);
    rawPut(b, 208, md5.data(), 16);
}

inline std::vector<BadPackage> layoutFaults()
{
    return {
        {"nor_data_past_eof",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC2 + 64, b.size() + 0x1000, 8);
             reseal(b);
         },
         "module 3 of 3 (uboot): data of 0x10000 bytes at 0x15800 runs past the end of the file at 0x14800"},
        {"nor_size_past_eof",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC2 + 72, 0x10001, 8);
             reseal(b);
         },
         "module 3 of 3 (uboot): data of 0x10001 bytes at 0x4800 runs past the end of the file at 0x14800"},
        {"emmc_size_past_eof",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC1 + 72, 0x100000, 8);
             reseal(b);
         },
         "module 2 of 3 (kernel): data of 0x100000 bytes at 0x2600 runs past the end of the file at 0x14800"},
        {"emmc_offset_size_wraps",
         [](std::vector<uint8_t>& b) {
             // offset + size comes to 0x2000 after the wrap
             rawPutLE(b, REC1 + 72, UINT64_MAX - (REC1 + 512) + 1 + 0x2000, 8);
             reseal(b);
         },
         "module 2 of 3 (kernel): data of 0xfffffffffffffa00 bytes at 0x2600 runs past the end of the file at 0x14800"},
        {"pkgnum_beyond_records", [](std::vector<uint8_t>& b) { rawPutLE(b, 192, 0xFFFFFFFFu, 4); },
         "module 4 of 4294967295: no record at 0x14800, the file ends at 0x14800"},
        {"backward_chain",
         [](std::vector<uint8_t>& b) {
             // The second module's data "starts" at the first record, so the
             // chain points back at the second record again and again.
             rawPutLE(b, REC1 + 64, REC0, 8);
             rawPutLE(b, REC1 + 72, REC1 - REC0, 8);
             rawPutLE(b, 192, 1000000, 4);
             reseal(b);
         },
         "module 2 of 1000000 (kernel): data at 0x200 overlaps its record at 0x2400 or lies before it"},
        {"data_at_offset_0",
         [](std::vector<uint8_t>& b) {
             // The header and the first record as the module's data; the
             // chain goes on where it did.
             rawPutLE(b, REC0 + 64, 0, 8);
             rawPutLE(b, REC0 + 72, REC1, 8);
             reseal(b);
         },
         "module 1 of 3 (recovery): data at 0x0 overlaps its record at 0x200 or lies before it"},
        {"target_path_unterminated",
         [](std::vector<uint8_t>& b) {
             rawPut(b, REC1 + 84, std::vector<uint8_t>(128, 'p').data(), 128);
             reseal(b);
         },
         "module 2 of 3 (kernel): target path of part A is not terminated"},
        {"target_path_empty",
         [](std::vector<uint8_t>& b) {
             rawPut(b, REC0 + 84, std::vector<uint8_t>(128, 0).data(), 128);
             reseal(b);
         },
         "module 1 of 3 (recovery): target path of part A is empty"},
        {"target_offset_overflows",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC2 + 216, INT64_MAX - 0x8000, 8);
             reseal(b);
         },
         "module 3 of 3 (uboot): target range of part A (0x10000 bytes at 0x7fffffffffff7fff) overflows"},
    };
}

} // namespace badpkg
