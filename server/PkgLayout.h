// The whole-package check the driver runs before its first write.
#pragma once

#include "RecoveryUpgrade.h"

// The library's layout check (records and data inside the file, the chain
// moving forward, usable targets), and a count that fits the flag's 64
// progress bits: a module without a bit could be neither skipped on a
// continued run nor restored.
bool pkgLayoutIsSound(RecoveryUpgrade* upg, int fd, const PkgHeader& header);
