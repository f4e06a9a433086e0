// The signed statement about one package, kept with its Ed25519 signature
// in PKG.sig beside the package (the package format is unchanged).
//
// Encoding, format 1, little-endian, exactly this long (no trailing bytes):
//
//   off  len  field
//     0    4  magic "UPGS"
//     4    1  format (1)
//     5    1  P: length of the project text (0..64)
//     6    1  V: length of the version text (0..64)
//     7    1  K: count of new trusted keys (0..8)
//     8    8  key id: the first 8 bytes of SHA-256 of the 32-byte public key
//    16    4  security version
//    20    4  M: module count (0..64)
//    24    8  length of the whole package file
//    32   32  SHA-256 of the whole package file
//    64    P  project text of the header (up to its NUL or 64 bytes)
//  64+P    V  version text of the header
// 64+P+V 32M  SHA-256 of each module's data, by index
//  ...   32K  the unit's new trust store after a successful update: raw
//             Ed25519 public keys (none: the store stays as it is)
//
// PKG.sig is the statement followed by the 64-byte signature over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PkgFormat.h"
#include "Sha256.h"

#define UPG_STMT_MAGIC "UPGS"
#define UPG_STMT_FORMAT 1u
#define UPG_STMT_FIXED 64u
#define UPG_STMT_TEXT_MAX 64u
#define UPG_KEY_ID_LEN 8u
#define UPG_SIG_LEN 64u
#define UPG_STMT_MAX_NEW_KEYS 8u
#define UPG_STMT_KEY_LEN 32u
#define UPG_STMT_MAX                                                                                       \
    (UPG_STMT_FIXED + 2 * UPG_STMT_TEXT_MAX + UPG_PKG_MAX_MODULES * UPG_SHA256_LEN +                         \
     UPG_STMT_MAX_NEW_KEYS * UPG_STMT_KEY_LEN)
#define UPG_SIG_FILE_MAX (UPG_STMT_MAX + UPG_SIG_LEN)
#define UPG_SIG_SUFFIX ".sig"

struct PkgStatement {
    uint8_t keyId[UPG_KEY_ID_LEN];
    uint32_t securityVersion;
    uint64_t pkgLength;
    uint8_t pkgSha256[UPG_SHA256_LEN];
    uint8_t projectLen;
    char project[UPG_STMT_TEXT_MAX];
    uint8_t versionLen;
    char version[UPG_STMT_TEXT_MAX];
    uint32_t moduleCount;
    uint8_t moduleSha256[UPG_PKG_MAX_MODULES][UPG_SHA256_LEN];
    uint32_t newKeyCount;
    uint8_t newKeys[UPG_STMT_MAX_NEW_KEYS][UPG_STMT_KEY_LEN];
};

// Parses exactly len bytes.  False with the reason in why on anything that
// is not a format-1 statement.
bool pkgStatementParse(const uint8_t* data, size_t len, PkgStatement* out, char* why, size_t whySize);
// The encoding above; an empty vector for counts or lengths out of range.
std::vector<uint8_t> pkgStatementEncode(const PkgStatement& s);
// The header's text field as the statement carries it.
size_t pkgStatementText(const char* field, size_t fieldSize, char* out);
