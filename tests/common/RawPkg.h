// Packages laid out byte by byte at the offsets of the format, without the
// library's records, so the records can be checked against an independent
// writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestUtil.h"

// One module as the raw writer lays it out: a 512-byte record, then gap zero bytes, then data;
// each alg field is written as a 4-byte little-endian word.
struct RawModule {
    std::string name;
    std::vector<uint8_t> data;
    int32_t algA = 1, algB = 1;
    std::string pathA, pathB;
    uint64_t offA = 0, offB = 0;
    uint32_t abMode = 0, srFlag = 0;
    uint64_t backupSize = 0;
    size_t gap = 0;  // bytes between the record and its data
};

struct RawHeader {
    std::string platform = "A5";
    std::string project = "LumenoD3_HU";
    std::string version = "3.1.4";
    std::string osVer = "os-2.0";
    std::string appVer = "app-7.7.7";
};

// Grows the buffer with zeros when the write runs past its end, so fields can be placed in any
// order.
inline void rawPut(std::vector<uint8_t>& b, size_t off, const void* p, size_t n)
{
    if (b.size() < off + n)
        b.resize(off + n, 0);
    memcpy(b.data() + off, p, n);
}

inline void rawPutStr(std::vector<uint8_t>& b, size_t off, const std::string& s) { rawPut(b, off, s.data(), s.size()); }

// Low byte first: v = 0x0102 with width 4 gives 02 01 00 00.
inline void rawPutLE(std::vector<uint8_t>& b, size_t off, uint64_t v, int width)
{
    for (int i = 0; i < width; i++) {
        uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
        rawPut(b, off + i, &byte, 1);
    }
}

// A 512-byte header, then for each module its record, its gap and its data. For example, the first
// record sits at 512; with gap 0 its data starts at 1024, and 100 bytes of data put the next
// record at 1124.
inline std::vector<uint8_t> rawPackage(const RawHeader& h, const std::vector<RawModule>& mods)
{
    std::vector<uint8_t> b(512, 0);
    size_t pos = 512;
    for (const RawModule& m : mods) {
        size_t data = pos + 512 + m.gap;
        rawPutStr(b, pos + 0, m.name);
        rawPutLE(b, pos + 64, data, 8);
        rawPutLE(b, pos + 72, m.data.size(), 8);
        rawPutLE(b, pos + 80, static_cast<uint32_t>(m.algA), 4);
        rawPutStr(b, pos + 84, m.pathA);
        rawPutLE(b, pos + 216, m.offA, 8);
        rawPutLE(b, pos + 224, static_cast<uint32_t>(m.algB), 4);
        rawPutStr(b, pos + 228, m.pathB);
        rawPutLE(b, pos + 360, m.offB, 8);
        std::vector<uint8_t> md5 = testutil::md5(m.data.data(), m.data.size());
        rawPut(b, pos + 368, md5.data(), 16);
        rawPutLE(b, pos + 384, m.abMode, 4);
        rawPutLE(b, pos + 388, m.srFlag, 4);
        rawPutLE(b, pos + 392, m.backupSize, 8);
        // Zero-fills the rest of the record and the gap, so the data offset holds even when the
        // module has no data.
        b.resize(data, 0);
        if (!m.data.empty())
            rawPut(b, data, m.data.data(), m.data.size());
        pos = data + m.data.size();
    }
    // The header is written last because its size field and MD5 cover every byte after it, which
    // are known only once all modules are placed.
    rawPutStr(b, 0, h.platform);
    rawPutStr(b, 64, h.project);
    rawPutStr(b, 128, h.version);
    rawPutLE(b, 192, mods.size(), 4);
    rawPutLE(b, 200, b.size() - 512, 8);
    std::vector<uint8_t> md5 = testutil::md5(b.data() + 512, b.size() - 512);
    rawPut(b, 208, md5.data(), 16);
    rawPutStr(b, 224, h.osVer);
    rawPutStr(b, 256, h.appVer);
    return b;
}
