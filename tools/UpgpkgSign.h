// upgpkg's signing side: Ed25519 keys and the signature file beside a
// package (the statement is the library's, so the unit reads what this
// writes).
#pragma once

#include <cstdint>
#include <string>

#include "PkgStatement.h"

namespace upgpkg {

// A new Ed25519 key pair: the private key (PKCS#8 PEM, mode 0600) and the
// public key (PEM) for a unit's trust store.  Neither file may exist yet.
int cmdKeygen(const std::string& privPath, const std::string& pubPath);

// Writes "<pkg>.sig": the statement of the package, signed with the key.
// The package must pass the unit's own digest and layout checks.
// newKeysDir (may be empty): the public keys the unit's store is replaced
// by after a successful update.
int cmdSign(const std::string& keyPath, uint32_t securityVersion, const std::string& newKeysDir,
            const std::string& pkgPath);

// The statement of "<pkg>.sig" as read (not verified); false when there is
// no such file or it does not parse (the reason in why).
bool readStatement(const std::string& pkgPath, PkgStatement* st, std::string* why);

std::string hex(const uint8_t* p, size_t n);

}  // namespace upgpkg
