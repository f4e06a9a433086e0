#include "TrustStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FdCloser.h"
#include "RecoveryUpgrade.h"
#include "SafeText.h"
#include "UpgLog.h"

namespace {

// At most max bytes of a regular file; false when it is longer or unreadable.
bool readSmallFile(const char* path, size_t max, std::vector<uint8_t>* data, char* why, size_t whySize)
{
    const char* kind = nullptr;
    FdCloser fd{RecoveryUpgrade::openRegularFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, false, &kind)};
    if (fd.fd < 0) {
        snprintf(why, whySize, "%s: %s", SafeText(path, 128).c_str(), kind != nullptr ? kind : strerror(errno));
        return false;
    }
    data->assign(max + 1, 0);
    size_t got = 0;
    while (got < data->size()) {
        ssize_t n = read(fd.fd, data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(why, whySize, "%s: %s", SafeText(path, 128).c_str(), strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > max) {
        snprintf(why, whySize, "%s is longer than %zu bytes", SafeText(path, 128).c_str(), max);
        return false;
    }
    data->resize(got);
    return true;
}

bool loadKey(const std::string& path, TrustedKey* key)
{
    std::vector<uint8_t> pem;
    char why[192];
    if (!readSmallFile(path.c_str(), UPG_KEY_FILE_MAX, &pem, why, sizeof(why))) {
        LOGE("trust store: %s, not trusted\n", why);
        return false;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    size_t len = UPG_KEY_LEN;
    const bool ok = pkey != nullptr && EVP_PKEY_id(pkey) == EVP_PKEY_ED25519 &&
                    EVP_PKEY_get_raw_public_key(pkey, key->raw, &len) == 1 && len == UPG_KEY_LEN &&
                    keyIdOf(key->raw, key->id);
    EVP_PKEY_free(pkey);
    if (!ok)
        LOGE("trust store: %s is not an Ed25519 public key, not trusted\n", SafeText(path.c_str(), 128).c_str());
    return ok;
}

} // namespace

bool keyIdOf(const uint8_t raw[UPG_KEY_LEN], uint8_t id[UPG_KEY_ID_LEN])
{
    Sha256 h;
    uint8_t d[UPG_SHA256_LEN];
    h.update(raw, UPG_KEY_LEN);
    if (!h.final(d))
        return false;
    memcpy(id, d, UPG_KEY_ID_LEN);
    return true;
}

namespace {

std::vector<std::string> keyFiles(const char* dir)
{
    std::vector<std::string> files;
    DIR* d = opendir(dir);
    if (d == nullptr)
        return files;  // no store: a unit without keys
    while (const dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        if (n > 4 && strcmp(e->d_name + n - 4, ".pem") == 0 && e->d_name[0] != '.')
            files.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

bool trustStorePresent(const char* dir) { return !keyFiles(dir).empty(); }

void trustStoreLoad(const char* dir, TrustStore* store)
{
    store->keys.clear();
    std::vector<std::string> files = keyFiles(dir);
    store->present = !files.empty();
    if (files.size() > UPG_TRUST_MAX_KEYS) {
        LOGE("trust store: %zu key files, only the first %u are read\n", files.size(), UPG_TRUST_MAX_KEYS);
        files.resize(UPG_TRUST_MAX_KEYS);
    }
    for (const std::string& f : files) {
        TrustedKey k;
        if (loadKey(f, &k)) {
            k.file = f;
            store->keys.push_back(k);
        }
    }
}

bool ed25519Verify(const uint8_t raw[UPG_KEY_LEN], const uint8_t* msg, size_t len, const uint8_t sig[UPG_SIG_LEN])
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, UPG_KEY_LEN);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = pkey != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, sig, UPG_SIG_LEN, msg, len) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

bool pkgSigFileRead(const char* pkgPath, std::vector<uint8_t>* data, char* why, size_t whySize)
{
    const std::string path = std::string(pkgPath) + UPG_SIG_SUFFIX;
    if (access(path.c_str(), F_OK) != 0) {
        snprintf(why, whySize, "no signature file %s", SafeText(path.c_str(), 128).c_str());
        return false;
    }
    return readSmallFile(path.c_str(), UPG_SIG_FILE_MAX, data, why, whySize);
}

bool pkgSignatureCheck(const TrustStore& store, const std::vector<uint8_t>& sigFile, PkgStatement* out, char* why,
                       size_t whySize)
{
    if (sigFile.size() < UPG_SIG_LEN + UPG_STMT_FIXED) {
        snprintf(why, whySize, "signature file of %zu bytes is too short", sigFile.size());
        return false;
    }
    const size_t stmtLen = sigFile.size() - UPG_SIG_LEN;
    char inner[160];
    if (!pkgStatementParse(sigFile.data(), stmtLen, out, inner, sizeof(inner))) {
        snprintf(why, whySize, "malformed signature file: %s", inner);
        return false;
    }
    for (const TrustedKey& k : store.keys) {
        if (memcmp(k.id, out->keyId, UPG_KEY_ID_LEN) != 0)
            continue;
        if (ed25519Verify(k.raw, sigFile.data(), stmtLen, sigFile.data() + stmtLen))
            return true;
        snprintf(why, whySize, "signature does not verify with key %s", SafeText(k.file.c_str(), 96).c_str());
        return false;
    }
    char id[2 * UPG_KEY_ID_LEN + 1];
    for (unsigned i = 0; i < UPG_KEY_ID_LEN; i++)
        snprintf(id + 2 * i, 3, "%02x", out->keyId[i]);
    snprintf(why, whySize, "signed by unknown key %s", id);
    return false;
}
