// Packages whose digest and length are right but whose module records lie,
// each with the line that names the fault.  One list for every reader of
// packages: the recovery updater (which must write nothing), the library's
// check and upgpkg verify.
#pragma once

#include <cstdint>
#include <cstring>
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

// Packages whose records are sound but whose targets are not what their
// algorithms need, each found before the first write (the recovery module
// and the kernel come before the fault).  Digest and length made right.
// Both target paths of the record at rec set to p.
inline void putPaths(std::vector<uint8_t>& b, size_t rec, const char* p)
{
    std::vector<uint8_t> field(128, 0);
    memcpy(field.data(), p, strlen(p));
    rawPut(b, rec + 84, field.data(), 128);
    rawPut(b, rec + 228, field.data(), 128);
}

inline std::vector<BadPackage> targetFaults()
{
    return {
        {"relative_path",
         [](std::vector<uint8_t>& b) {
             rawPutStr(b, REC2 + 84, "dev/mtd0");
             b[REC2 + 84 + 8] = 0;
             reseal(b);
         },
         "module 3 of 3 (uboot): target path of part A (dev/mtd0) is not absolute"},
        {"missing_node",
         [](std::vector<uint8_t>& b) {
             putPaths(b, REC1, "/dev/mmcblk7");
             reseal(b);
         },
         "install plan: module 2 of 3 (kernel): target /dev/mmcblk7: No such file or directory"},
        {"wrong_kind",
         [](std::vector<uint8_t>& b) {
             putPaths(b, REC1, "/dev/mtd0");
             reseal(b);
         },
         "install plan: module 2 of 3 (kernel): target /dev/mtd0 is not a block device"},
        {"nor_off_erase_block",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC2 + 216, 0x101000, 8);
             reseal(b);
         },
         "install plan: module 3 of 3 (uboot): offset 0x101000 on /dev/mtd0 is not on a 0x10000 erase block"},
        {"nor_past_chip",
         [](std::vector<uint8_t>& b) {
             rawPutLE(b, REC2 + 216, 0x3F0000, 8);
             rawPutLE(b, REC2 + 72, 0x10000 + 1, 8);  // two blocks from the last one
             b.push_back(0);
             reseal(b);
         },
         "install plan: module 3 of 3 (uboot): range 0x3f0000 + 0x20000 runs past the end of /dev/mtd0 (0x400000)"},
        {"boot_area_past_end",
         [](std::vector<uint8_t>& b) {
             putPaths(b, REC1, "/dev/mmcblk0boot0");
             rawPutLE(b, REC1 + 80, 2, 4);  // MMCBLKBOOT0
             rawPutLE(b, REC1 + 216, 0x3FF000, 8);
             reseal(b);
         },
         "install plan: module 2 of 3 (kernel): range 0x3ff000 + 0x2000 runs past the end of /dev/mmcblk0boot0 "
         "(0x400000)"},
        {"nor_record_md5",
         [](std::vector<uint8_t>& b) {
             b[REC2 + 368] ^= 0x01;
             reseal(b);
         },
         "install plan: module 3 of 3 (uboot): data does not match the MD5 of its record"},
        {"backup_area_missing",
         [](std::vector<uint8_t>& b) {
             std::vector<uint8_t> field(128, 0);
             memcpy(field.data(), "/dev/no_backup_area", 19);
             rawPut(b, REC1 + 228, field.data(), 128);
             rawPutLE(b, REC1 + 384, 2, 4);  // a_b_mode: backup
             rawPutLE(b, REC1 + 392, 8192, 8);
             reseal(b);
         },
         "install plan: module 2 of 3 (kernel): backup area: target /dev/no_backup_area: No such file or directory"},
    };
}

} // namespace badpkg
