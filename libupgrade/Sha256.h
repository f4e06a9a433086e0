// SHA-256 through OpenSSL's EVP interface, fed in pieces as a package is
// read.  A context that could not be made fails every call and final().
#pragma once

#include <cstddef>
#include <cstdint>

#define UPG_SHA256_LEN 32u

struct evp_md_ctx_st;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;

    void update(const void* data, size_t len);
    // False when any step failed; the context cannot be used afterwards.
    bool final(uint8_t out[UPG_SHA256_LEN]);

private:
    evp_md_ctx_st* m_ctx;
    bool m_ok;
};
