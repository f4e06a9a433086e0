/*
 * Handles the signing side: making an Ed25519 key pair, signing a package, and reading back a
 * signature file's statement. cmdSign loads the private key and derives its key id. It optionally
 * loads a folder of replacement public keys, then runs the unit's own header, layout and digest
 * checks on the package, so a statement is made only for a package the unit accepts. The statement
 * is filled from the header and per-module digests, encoded by the library, signed, and the
 * signature is appended. All output goes through writeFileAtomic: key files must not exist yet,
 * and the signature file replaces any earlier one through a temporary name.
 */
#include "UpgpkgSign.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "RecoveryUpgrade.h"
#include "TrustStore.h"
#include "UpgpkgManifest.h"

namespace upgpkg {

namespace {

// Deleter for unique_ptr, so every return path frees the key.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole of data into a new file (O_EXCL unless replace), synced; a
// replacement goes through a temporary name, so a reader sees old or new.
bool writeFileAtomic(const std::string& path, const void* data, size_t len, mode_t mode, bool replace)
{
    // With replace, the data goes to "<path>.tmp" and is renamed over path. Otherwise path itself
    // is created, and an existing file fails because of O_EXCL, as does a leftover ".tmp".
    const std::string tmp = replace ? path + ".tmp" : path;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return fail("cannot create " + tmp + ": " + strerror(errno));
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = true;
    // Short writes continue from where they stopped and EINTR retries. A write returning 0 counts
    // as failure, so the loop cannot spin.
    while (ok && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // Synced before close and rename, so the new name never points at unsynced data.
    ok = ok && fsync(fd) == 0;
    // close runs even after a failed write, because it comes before the && test.
    ok = close(fd) == 0 && ok;
    if (ok && replace && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        // Removes what this call created: the temporary file, or in non-replace mode the target
        // itself.
        unlink(tmp.c_str());
        return fail("cannot write " + path + ": " + strerror(errno));
    }
    return true;
}

// Writes the key as PEM into a memory BIO. The private form is PKCS#8 with no cipher. The text is
// copied out before BIO_free, because data points into the BIO.
bool pemOf(EVP_PKEY* key, bool priv, std::string* out)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return false;
    const int ok = priv ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (ok == 1 && n > 0)
        out->assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return ok == 1 && n > 0;
}

Pkey loadPrivateKey(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        fail("cannot open key " + path + ": " + strerror(errno));
        return nullptr;
    }
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    // Any key type other than Ed25519 is refused even when the PEM parses.
    if (key == nullptr || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        fail(path + " is not an Ed25519 private key");
        return nullptr;
    }
    return key;
}

// The int form of fail: prints the message and gives exit status 1.
int failed(const std::string& msg)
{
    fail(msg);
    return 1;
}

}  // namespace

// Two lowercase digits per byte, so {0x0a, 0xff} gives "0aff". b holds the two digits and a NUL.
std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

int cmdKeygen(const std::string& privPath, const std::string& pubPath)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::string priv, pub;
    if (key == nullptr || !pemOf(key.get(), true, &priv) || !pemOf(key.get(), false, &pub))
        return failed("key generation failed");
    if (!writeFileAtomic(privPath, priv.data(), priv.size(), 0600, false))
        return 1;
    // If the public file cannot be written, the private one is removed, so no half pair is left.
    if (!writeFileAtomic(pubPath, pub.data(), pub.size(), 0644, false)) {
        unlink(privPath.c_str());
        return 1;
    }
    uint8_t raw[UPG_KEY_LEN], id[UPG_KEY_ID_LEN];
    size_t len = sizeof(raw);
    // The key id is printed only if it can be derived; the command succeeds either way because
    // both files are written.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) == 1 && keyIdOf(raw, id))
        printf("upgpkg: key %s written to %s and %s\n", hex(id, sizeof(id)).c_str(), privPath.c_str(),
               pubPath.c_str());
    return 0;
}

int cmdSign(const std::string& keyPath, uint32_t securityVersion, const std::string& newKeysDir,
            const std::string& pkgPath)
{
    Pkey key = loadPrivateKey(keyPath);
    if (key == nullptr)
        return 1;
    PkgStatement st;
    // Zeroed so unused slots of the statement's fixed arrays encode as zeros.
    memset(&st, 0, sizeof(st));
    uint8_t raw[UPG_KEY_LEN];
    size_t rawLen = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLen) != 1 || !keyIdOf(raw, st.keyId))
        return failed("cannot derive the public key of " + keyPath);
    st.securityVersion = securityVersion;
    if (!newKeysDir.empty()) {
        TrustStore next;
        // The load result is judged only by the number of keys found, which must be 1 to
        // UPG_STMT_MAX_NEW_KEYS.
        trustStoreLoad(newKeysDir.c_str(), &next);
        if (next.keys.empty() || next.keys.size() > UPG_STMT_MAX_NEW_KEYS)
            return failed("--new-keys " + newKeysDir + ": 1 to " + std::to_string(UPG_STMT_MAX_NEW_KEYS) +
                          " Ed25519 public keys (*.pem) needed, found " + std::to_string(next.keys.size()));
        st.newKeyCount = static_cast<uint32_t>(next.keys.size());
        for (size_t i = 0; i < next.keys.size(); i++)
            memcpy(st.newKeys[i], next.keys[i].raw, UPG_KEY_LEN);
    }

    int fd = openInput(pkgPath, "package");
    if (fd < 0)
        return 1;
    RecoveryUpgrade* upg = RecoveryUpgrade::getInstance();
    PkgHeader header;
    std::vector<PkgRecord> records;
    // Both slots' layout is checked. A package with more than UPG_PKG_MAX_MODULES records is
    // refused before any digest is copied into the statement.
    bool ok = upg->getPkgHeader(fd, &header) && upg->pkgLayoutIsValid(fd, PkgSlots::Both, &records) &&
              records.size() <= UPG_PKG_MAX_MODULES;
    // Each digest is seeded with its record's offset and size; the check fills the per-module
    // sha256 values and st.pkgSha256 that go into the statement.
    std::vector<PkgDataDigest> digests(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        digests[i].offset = records[i].info.offset;
        digests[i].size = records[i].info.size;
    }
    ok = ok && upg->pkgDigestIsValid(fd, nullptr, 0, st.pkgSha256, digests.data(), digests.size());
    close(fd);
    if (!ok)
        return failed("the unit would refuse " + pkgPath + " whatever its signature; not signed");
    // The signed length covers the fixed header plus the body size the header records.
    st.pkgLength = UPG_PKG_HEADER_SIZE + header.pkgSize;
    st.projectLen = static_cast<uint8_t>(pkgStatementText(header.project, sizeof(header.project), st.project));
    st.versionLen = static_cast<uint8_t>(pkgStatementText(header.version, sizeof(header.version), st.version));
    st.moduleCount = static_cast<uint32_t>(records.size());
    for (size_t i = 0; i < records.size(); i++)
        memcpy(st.moduleSha256[i], digests[i].sha256, UPG_SHA256_LEN);

    std::vector<uint8_t> file = pkgStatementEncode(st);
    size_t sigLen = UPG_SIG_LEN;
    uint8_t sig[UPG_SIG_LEN];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 in OpenSSL signs in one shot: no digest is named at init, and the whole encoded
    // statement is passed to a single EVP_DigestSign.
    ok = !file.empty() && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestSign(ctx, sig, &sigLen, file.data(), file.size()) == 1 && sigLen == UPG_SIG_LEN;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return failed("signing failed");
    // The file is the encoded statement followed by the raw signature, which is what readStatement
    // splits apart.
    file.insert(file.end(), sig, sig + UPG_SIG_LEN);
    const std::string sigPath = pkgPath + UPG_SIG_SUFFIX;
    if (!writeFileAtomic(sigPath, file.data(), file.size(), 0644, true))
        return 1;
    printf("upgpkg: wrote %s (key %s, security version %u, %u new keys)\n", sigPath.c_str(),
           hex(st.keyId, UPG_KEY_ID_LEN).c_str(), securityVersion, st.newKeyCount);
    return 0;
}

// The last UPG_SIG_LEN bytes are taken as the signature, and only the bytes before them are
// parsed; nothing is verified. Library error text comes back through buf.
bool readStatement(const std::string& pkgPath, PkgStatement* st, std::string* why)
{
    std::vector<uint8_t> data;
    char buf[224];
    if (!pkgSigFileRead(pkgPath.c_str(), &data, buf, sizeof(buf))) {
        *why = buf;
        return false;
    }
    if (data.size() < UPG_SIG_LEN ||
        !pkgStatementParse(data.data(), data.size() - UPG_SIG_LEN, st, buf, sizeof(buf))) {
        *why = data.size() < UPG_SIG_LEN ? "signature file too short" : buf;
        return false;
    }
    return true;
}

}  // namespace upgpkg
