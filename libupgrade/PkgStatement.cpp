/*
 * Reads and writes the signed statement byte by byte in little-endian order, so the result does
 * not depend on the host's struct layout. Parsing checks magic, format, each count's bound and
 * then the exact total length before copying anything. Encoding checks the same bounds and lays
 * the fields out in the same order. pkgStatementText turns a header text field into the
 * statement's length-prefixed form.
 */
#include "PkgStatement.h"

#include <cstdio>
#include <cstring>

namespace {

// Assembles the value from single bytes, so it reads unaligned input and gives the same result on
// any host byte order.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

} // namespace

bool pkgStatementParse(const uint8_t* data, size_t len, PkgStatement* out, char* why, size_t whySize)
{
    // Zeroed first, so a caller that ignores a false return still sees no stale counts or texts.
    memset(out, 0, sizeof(*out));
    if (len < UPG_STMT_FIXED) {
        snprintf(why, whySize, "statement of %zu bytes is shorter than its fixed part", len);
        return false;
    }
    if (memcmp(data, UPG_STMT_MAGIC, 4) != 0) {
        snprintf(why, whySize, "statement has no magic");
        return false;
    }
    if (data[4] != UPG_STMT_FORMAT) {
        snprintf(why, whySize, "statement format %u is not known here", data[4]);
        return false;
    }
    // The counts are range-checked before they size anything: texts and keys come from single
    // bytes, the module count from a 32-bit field.
    const uint32_t p = data[5];
    const uint32_t v = data[6];
    const uint32_t k = data[7];
    const uint32_t m = le32(data + 20);
    if (p > UPG_STMT_TEXT_MAX || v > UPG_STMT_TEXT_MAX || m > UPG_PKG_MAX_MODULES || k > UPG_STMT_MAX_NEW_KEYS) {
        snprintf(why, whySize, "statement counts out of range (texts %u, %u; modules %u; keys %u)", p, v, m, k);
        return false;
    }
    // Every count is bounded above, so the sum cannot wrap.
    const size_t want =
        UPG_STMT_FIXED + p + v + static_cast<size_t>(m) * UPG_SHA256_LEN + static_cast<size_t>(k) * UPG_STMT_KEY_LEN;
    // Trailing or missing bytes are refused: with P 8, V 5, M 2 and K 0 the statement must be 64 +
    // 8 + 5 + 64 = 141 bytes.
    if (len != want) {
        snprintf(why, whySize, "statement is %zu bytes, its counts make %zu", len, want);
        return false;
    }
    memcpy(out->keyId, data + 8, UPG_KEY_ID_LEN);
    out->securityVersion = le32(data + 16);
    out->moduleCount = m;
    out->pkgLength = le64(data + 24);
    memcpy(out->pkgSha256, data + 32, UPG_SHA256_LEN);
    // The variable part is read in encoding order, each field starting where the previous one
    // ended.
    const uint8_t* at = data + UPG_STMT_FIXED;
    out->projectLen = static_cast<uint8_t>(p);
    memcpy(out->project, at, p);
    at += p;
    out->versionLen = static_cast<uint8_t>(v);
    memcpy(out->version, at, v);
    at += v;
    for (uint32_t i = 0; i < m; i++, at += UPG_SHA256_LEN)
        memcpy(out->moduleSha256[i], at, UPG_SHA256_LEN);
    out->newKeyCount = k;
    for (uint32_t i = 0; i < k; i++, at += UPG_STMT_KEY_LEN)
        memcpy(out->newKeys[i], at, UPG_STMT_KEY_LEN);
    return true;
}

std::vector<uint8_t> pkgStatementEncode(const PkgStatement& s)
{
    // The same bounds as parsing, so whatever is encoded passes parsing's checks; out of range
    // yields an empty vector.
    if (s.projectLen > UPG_STMT_TEXT_MAX || s.versionLen > UPG_STMT_TEXT_MAX || s.moduleCount > UPG_PKG_MAX_MODULES ||
        s.newKeyCount > UPG_STMT_MAX_NEW_KEYS)
        return {};
    std::vector<uint8_t> out(UPG_STMT_FIXED + s.projectLen + s.versionLen + s.moduleCount * UPG_SHA256_LEN +
                                 s.newKeyCount * UPG_STMT_KEY_LEN,
                             0);
    memcpy(out.data(), UPG_STMT_MAGIC, 4);
    out[4] = UPG_STMT_FORMAT;
    out[5] = s.projectLen;
    out[6] = s.versionLen;
    // Fits one byte, as the check above keeps it at most 8.
    out[7] = static_cast<uint8_t>(s.newKeyCount);
    memcpy(out.data() + 8, s.keyId, UPG_KEY_ID_LEN);
    put32(out.data() + 16, s.securityVersion);
    put32(out.data() + 20, s.moduleCount);
    put64(out.data() + 24, s.pkgLength);
    memcpy(out.data() + 32, s.pkgSha256, UPG_SHA256_LEN);
    uint8_t* at = out.data() + UPG_STMT_FIXED;
    memcpy(at, s.project, s.projectLen);
    at += s.projectLen;
    memcpy(at, s.version, s.versionLen);
    at += s.versionLen;
    for (uint32_t i = 0; i < s.moduleCount; i++, at += UPG_SHA256_LEN)
        memcpy(at, s.moduleSha256[i], UPG_SHA256_LEN);
    for (uint32_t i = 0; i < s.newKeyCount; i++, at += UPG_STMT_KEY_LEN)
        memcpy(at, s.newKeys[i], UPG_STMT_KEY_LEN);
    return out;
}

size_t pkgStatementText(const char* field, size_t fieldSize, char* out)
{
    // The length stops at the first NUL or the field's end, then is capped at 64, so a full
    // 256-byte field contributes its first 64 bytes; out must hold 64 bytes and is not terminated.
    size_t n = strnlen(field, fieldSize);
    if (n > UPG_STMT_TEXT_MAX)
        n = UPG_STMT_TEXT_MAX;
    memcpy(out, field, n);
    return n;
}
