// The unit's trust store: Ed25519 public keys (PEM) in one directory, and
// the check of a package's signature file against them.  No key file there:
// the unit installs as it always did and looks at no signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PkgStatement.h"

#define UPG_KEYS_DIR "/etc/upgrade/keys"
#define UPG_KEY_LEN 32u
#define UPG_TRUST_MAX_KEYS 16u
#define UPG_KEY_FILE_MAX 4096u
// Written by a key rotation: while it is there, it alone is the store.
#define UPG_ROTATED_KEYS "rotated.pem"

struct TrustedKey {
    uint8_t raw[UPG_KEY_LEN];
    uint8_t id[UPG_KEY_ID_LEN];
    std::string file;
};

struct TrustStore {
    // At least one *.pem file was found: signatures are required, even
    // when none of the files holds a usable key (then nothing verifies).
    bool present = false;
    std::vector<TrustedKey> keys;
};

// Whether dir holds a key file: the unit checks signatures.
bool trustStorePresent(const char* dir);

// Loads every regular *.pem file of dir (at most UPG_TRUST_MAX_KEYS keys;
// a file may hold several); a file that holds no Ed25519 public key is
// logged and trusts nothing.  With UPG_ROTATED_KEYS there, only that file.
void trustStoreLoad(const char* dir, TrustStore* store);

// Replaces the store of dir by the statement's new keys: UPG_ROTATED_KEYS
// written under a temporary name, synced, renamed into place (the moment
// the new list alone is trusted), the directory synced; the other key
// files are removed afterwards.  Nothing for a statement without keys.
bool trustStoreRotate(const char* dir, const PkgStatement& st);

// The key id of a raw public key.
bool keyIdOf(const uint8_t raw[UPG_KEY_LEN], uint8_t id[UPG_KEY_ID_LEN]);

bool ed25519Verify(const uint8_t raw[UPG_KEY_LEN], const uint8_t* msg, size_t len, const uint8_t sig[UPG_SIG_LEN]);

// The signature file of a package: "<pkgPath>.sig", a regular file of at
// most UPG_SIG_FILE_MAX bytes.  False with the reason in why.
bool pkgSigFileRead(const char* pkgPath, std::vector<uint8_t>* data, char* why, size_t whySize);

// Splits a signature file, parses its statement and verifies it with the
// trusted key its id names.  False with the reason in why.
bool pkgSignatureCheck(const TrustStore& store, const std::vector<uint8_t>& sigFile, PkgStatement* out, char* why,
                       size_t whySize);
