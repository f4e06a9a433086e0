/*
 * Wraps one OpenSSL digest context. m_ok latches false at the first failure, so later updates are
 * skipped and final() fails. final() also ends the context for good. A move hands over the context
 * and leaves the source failing.
 */
#include "Sha256.h"

#include <openssl/evp.h>

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()), m_ok(false)
{
    m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

Sha256::Sha256(Sha256&& other) noexcept : m_ctx(other.m_ctx), m_ok(other.m_ok)
{
    other.m_ctx = nullptr;
    other.m_ok = false;
}

void Sha256::update(const void* data, size_t len)
{
    if (m_ok && len > 0)
        m_ok = EVP_DigestUpdate(m_ctx, data, len) == 1;
}

bool Sha256::final(uint8_t out[UPG_SHA256_LEN])
{
    unsigned int n = 0;
    const bool ok = m_ok && EVP_DigestFinal_ex(m_ctx, out, &n) == 1 && n == UPG_SHA256_LEN;
    m_ok = false;
    return ok;
}
