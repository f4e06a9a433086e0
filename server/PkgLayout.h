// The whole-package layout check the driver runs before its first write.
#pragma once

#include "RecoveryUpgrade.h"

// True when every one of header.pkgNum module records and its data lie inside
// the open package, each record's data follows the record, the chain moves
// forward, and the count fits the flag's 64 progress bits (a module without
// a bit could be neither skipped on a continued run nor restored).
bool pkgLayoutIsSound(RecoveryUpgrade* upg, int fd, const PkgHeader& header);
