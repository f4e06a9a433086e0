// Signed packages for the tests, made without the library: keys and
// signatures through OpenSSL directly, the statement laid out byte by byte
// at the offsets docs/security.md gives, so the unit's parser is checked
// against an independent writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <vector>

#include "RawPkg.h"
#include "TestUtil.h"

namespace signtest {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    std::vector<uint8_t> raw;  // 32 bytes
};

inline RawModule rawModule(const std::string& name, const std::vector<uint8_t>& data,
                           const std::string& path = "/dev/mmcblk0p5")
{
    RawModule m;
    m.name = name;
    m.data = data;
    m.pathA = m.pathB = path;
    return m;
}

inline std::vector<uint8_t> sha256(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> d(32);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

inline Key fromPkey(EVP_PKEY* k)
{
    Key key;
    key.pkey.reset(k, PkeyFree());
    key.raw.resize(32);
    size_t len = 32;
    if (k == nullptr || EVP_PKEY_get_raw_public_key(k, key.raw.data(), &len) != 1)
        key.raw.clear();
    return key;
}

inline Key newKey() { return fromPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

inline Key loadPrivate(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    return fromPkey(k);
}

// The public key as a trust store holds it.
inline bool writePublicPem(const Key& key, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = PEM_write_PUBKEY(f, key.pkey.get()) == 1;
    return fclose(f) == 0 && ok;
}

inline uint64_t le(const std::vector<uint8_t>& b, size_t off, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | b[off + static_cast<size_t>(i)];
    return v;
}

inline std::string headerText(const std::vector<uint8_t>& pkg, size_t off)
{
    const char* p = reinterpret_cast<const char*>(pkg.data() + off);
    return std::string(p, strnlen(p, 64));
}

// The statement of a well-formed package, format 1, with the new trust
// store it may carry.
inline std::vector<uint8_t> statement(const std::vector<uint8_t>& pkg, const Key& key, uint32_t secVer,
                                      const std::vector<Key>& newKeys = {})
{
    const std::string project = headerText(pkg, 64), version = headerText(pkg, 128);
    const uint32_t count = static_cast<uint32_t>(le(pkg, 192, 4));
    std::vector<uint8_t> s(64, 0);
    rawPutStr(s, 0, "UPGS");
    s[4] = 1;
    s[5] = static_cast<uint8_t>(project.size());
    s[6] = static_cast<uint8_t>(version.size());
    s[7] = static_cast<uint8_t>(newKeys.size());
    std::vector<uint8_t> id = sha256(key.raw.data(), key.raw.size());
    rawPut(s, 8, id.data(), 8);
    rawPutLE(s, 16, secVer, 4);
    rawPutLE(s, 20, count, 4);
    rawPutLE(s, 24, pkg.size(), 8);
    std::vector<uint8_t> whole = sha256(pkg.data(), pkg.size());
    rawPut(s, 32, whole.data(), 32);
    s.insert(s.end(), project.begin(), project.end());
    s.insert(s.end(), version.begin(), version.end());
    size_t pos = 512;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t off = le(pkg, pos + 64, 8), size = le(pkg, pos + 72, 8);
        std::vector<uint8_t> d = sha256(pkg.data() + off, size);
        s.insert(s.end(), d.begin(), d.end());
        pos = off + size;
    }
    for (const Key& k : newKeys)
        s.insert(s.end(), k.raw.begin(), k.raw.end());
    return s;
}

inline std::vector<uint8_t> sign(const std::vector<uint8_t>& msg, const Key& key)
{
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.pkey.get()) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) != 1)
        sig.clear();
    EVP_MD_CTX_free(ctx);
    return sig;
}

// The signature file: the statement, then its signature.
inline std::vector<uint8_t> sigFile(const std::vector<uint8_t>& stmt, const Key& key)
{
    std::vector<uint8_t> f = stmt;
    std::vector<uint8_t> s = sign(stmt, key);
    f.insert(f.end(), s.begin(), s.end());
    return f;
}

inline std::vector<uint8_t> sigFile(const std::vector<uint8_t>& pkg, const Key& key, uint32_t secVer)
{
    return sigFile(statement(pkg, key, secVer), key);
}

// After bytes of the body changed: the header's length and MD5 made to
// match, and each module record's MD5, so only a signature can tell.
inline void resealAll(std::vector<uint8_t>& pkg)
{
    const uint32_t count = static_cast<uint32_t>(le(pkg, 192, 4));
    size_t pos = 512;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t off = le(pkg, pos + 64, 8), size = le(pkg, pos + 72, 8);
        std::vector<uint8_t> d = testutil::md5(pkg.data() + off, size);
        rawPut(pkg, pos + 368, d.data(), 16);
        pos = off + size;
    }
    rawPutLE(pkg, 200, pkg.size() - 512, 8);
    std::vector<uint8_t> d = testutil::md5(pkg.data() + 512, pkg.size() - 512);
    rawPut(pkg, 208, d.data(), 16);
}

}  // namespace signtest
