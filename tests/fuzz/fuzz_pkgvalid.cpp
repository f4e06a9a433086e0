// The package check (project, length, MD5) on a small file of arbitrary
// bytes.
#include <cstdint>
#include <unistd.h>

#include "FuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzzFile(data, size);
    RecoveryUpgrade::getInstance()->pkgIsValid(fd);
    close(fd);
    return 0;
}
