/*
 * Loads Ed25519 public keys from the PEM files of a store directory, checks package signature
 * files against them, and replaces the store with a statement's new keys. Each loaded key carries
 * an id: the leading bytes of the SHA-256 of its raw form. A signature file is a statement
 * followed by a signature; the statement's key id picks the verifying key. Rotation writes the new
 * keys to a hidden temporary file, renames it to the rotated-keys file and then removes the other
 * PEM files. From then on, loading reads only the rotated-keys file.
 */
#include "TrustStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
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
    // kind is set when the path exists but is not a regular file, so the message names that kind
    // instead of an errno text.
    FdCloser fd{RecoveryUpgrade::openRegularFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, false, &kind)};
    if (fd.fd < 0) {
        snprintf(why, whySize, "%s: %s", SafeText(path, 128).c_str(), kind != nullptr ? kind : strerror(errno));
        return false;
    }
    // Reading up to max + 1 bytes shows an oversized file without a stat. With max 10, a 12-byte
    // file fills all 11 bytes and is rejected; a 10-byte file stops at end of file with got 10.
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

static_assert(UPG_STMT_KEY_LEN == UPG_KEY_LEN, "a statement's key is a raw public key");

// Every Ed25519 public key of one PEM file, in order, up to the store's bound.
void loadKeys(const std::string& path, std::vector<TrustedKey>* keys)
{
    std::vector<uint8_t> pem;
    char why[192];
    if (!readSmallFile(path.c_str(), UPG_KEY_FILE_MAX, &pem, why, sizeof(why))) {
        LOGE("trust store: %s, not trusted\n", why);
        return;
    }
    // If the BIO cannot be made, the loop does not run and the file is logged as holding no key.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t found = 0;
    // The bound covers all files together, so once it is reached, later keys are not read.
    while (bio != nullptr && keys->size() < UPG_TRUST_MAX_KEYS) {
        EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        if (pkey == nullptr)
            break;
        TrustedKey k;
        size_t len = UPG_KEY_LEN;
        // Keys of other types, or ones whose id cannot be computed, are skipped while reading
        // continues with the next PEM block.
        if (EVP_PKEY_id(pkey) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(pkey, k.raw, &len) == 1 &&
            len == UPG_KEY_LEN && keyIdOf(k.raw, k.id)) {
            k.file = path;
            keys->push_back(k);
            found++;
        }
        EVP_PKEY_free(pkey);
    }
    BIO_free(bio);
    ERR_clear_error();  // the read that ended the file
    if (found == 0)
        LOGE("trust store: %s holds no Ed25519 public key, not trusted\n", SafeText(path.c_str(), 128).c_str());
}

// A write returning 0 counts as failure so that the loop cannot spin forever.
bool writeAll(int fd, const char* p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The fsync on the directory makes a rename in it survive a power loss.
bool syncDir(const char* dir)
{
    FdCloser d{open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return d.fd >= 0 && fsync(d.fd) == 0;
}

} // namespace

// Returns false only when the digest fails; such a key is then not loaded.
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
        // The name must end in ".pem" and have more than those four characters. Hidden names are
        // skipped, which also keeps rotation's temporary file out of the list.
        if (n > 4 && strcmp(e->d_name + n - 4, ".pem") == 0 && e->d_name[0] != '.')
            files.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    // Sorting makes the load order, and so which keys fit under the bound, the same on every run.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

bool trustStorePresent(const char* dir) { return !keyFiles(dir).empty(); }

void trustStoreLoad(const char* dir, TrustStore* store)
{
    store->keys.clear();
    std::vector<std::string> files = keyFiles(dir);
    // present counts files found, even if none of them yields a usable key.
    store->present = !files.empty();
    const std::string rotated = std::string(dir) + "/" UPG_ROTATED_KEYS;
    for (const std::string& f : files) {
        if (f == rotated)
            files = {rotated};
    }
    // Bounded as the keys are: a store is a handful of files.
    if (files.size() > 4 * UPG_TRUST_MAX_KEYS)
        files.resize(4 * UPG_TRUST_MAX_KEYS);
    for (const std::string& f : files)
        loadKeys(f, &store->keys);
    if (store->keys.size() == UPG_TRUST_MAX_KEYS)
        LOGW("trust store: %u keys read, any more are not\n", UPG_TRUST_MAX_KEYS);
}

bool trustStoreRotate(const char* dir, const PkgStatement& st)
{
    // A statement without new keys leaves the store as it is and counts as success.
    if (st.newKeyCount == 0)
        return true;
    std::string pem;
    // Every key is turned into PEM in memory first, so one bad key fails before anything on disk
    // changes.
    for (uint32_t i = 0; i < st.newKeyCount; i++) {
        EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, st.newKeys[i], UPG_KEY_LEN);
        BIO* bio = BIO_new(BIO_s_mem());
        char* data = nullptr;
        long n = 0;
        if (k != nullptr && bio != nullptr && PEM_write_bio_PUBKEY(bio, k) == 1)
            n = BIO_get_mem_data(bio, &data);
        if (n > 0)
            pem.append(data, static_cast<size_t>(n));
        BIO_free(bio);
        EVP_PKEY_free(k);
        // n stays 0 when the key, the BIO or the PEM encoding failed.
        if (n <= 0) {
            LOGE("trust store: new key %u of %u is not an Ed25519 public key, store kept\n", i + 1, st.newKeyCount);
            return false;
        }
    }
    const std::string tmp = std::string(dir) + "/." UPG_ROTATED_KEYS ".tmp";
    const std::string dst = std::string(dir) + "/" UPG_ROTATED_KEYS;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The fsync before the rename makes sure the file is complete on disk once it takes the final
    // name.
    bool ok = fd >= 0 && writeAll(fd, pem.data(), pem.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    // rename() replaces the old rotated file in one step, so a reader sees either the old list or
    // the new one. On any failure the temporary file is removed and the old store stays in force.
    ok = ok && rename(tmp.c_str(), dst.c_str()) == 0 && syncDir(dir);
    if (!ok) {
        LOGE("trust store: new keys not written to %s (%s), store kept\n", SafeText(dst.c_str(), 128).c_str(),
             strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    // Already ignored beside the new list: their removal is tidying.
    for (const std::string& f : keyFiles(dir)) {
        if (f != dst)
            unlink(f.c_str());
    }
    syncDir(dir);
    LOGI("trust store replaced: %u keys\n", st.newKeyCount);
    return true;
}

bool ed25519Verify(const uint8_t raw[UPG_KEY_LEN], const uint8_t* msg, size_t len, const uint8_t sig[UPG_SIG_LEN])
{
    // The key is rebuilt from its raw bytes on every call. The signature covers the whole
    // statement as it appears in the file.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, UPG_KEY_LEN);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 goes through the one-shot EVP_DigestVerify with no digest named, as OpenSSL requires
    // for it.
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
    // A missing signature file gets its own message, apart from one that exists but cannot be
    // read.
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
    // The signature is the last UPG_SIG_LEN bytes, so with Ed25519's 64 a 200-byte file has a
    // 136-byte statement.
    const size_t stmtLen = sigFile.size() - UPG_SIG_LEN;
    char inner[160];
    if (!pkgStatementParse(sigFile.data(), stmtLen, out, inner, sizeof(inner))) {
        snprintf(why, whySize, "malformed signature file: %s", inner);
        return false;
    }
    // The first key with a matching id decides; a failed check ends the search, so another key
    // with the same id is never tried.
    for (const TrustedKey& k : store.keys) {
        if (memcmp(k.id, out->keyId, UPG_KEY_ID_LEN) != 0)
            continue;
        if (ed25519Verify(k.raw, sigFile.data(), stmtLen, sigFile.data() + stmtLen))
            return true;
        snprintf(why, whySize, "signature does not verify with key %s", SafeText(k.file.c_str(), 96).c_str());
        return false;
    }
    // The unknown id is printed as hex, which is printable however the file's bytes look.
    char id[2 * UPG_KEY_ID_LEN + 1];
    for (unsigned i = 0; i < UPG_KEY_ID_LEN; i++)
        snprintf(id + 2 * i, 3, "%02x", out->keyId[i]);
    snprintf(why, whySize, "signed by unknown key %s", id);
    return false;
}
