// The package builder's JSON manifest, arbitrary bytes as the manifest file.
#include <cstdint>
#include <unistd.h>

#include "FuzzUtil.h"
#include "UpgpkgManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzzFile(data, size);
    char path[64];
    fuzzFdPath(fd, path, sizeof(path));
    upgpkg::Manifest man;
    upgpkg::loadManifest(path, &man);
    close(fd);
    return 0;
}
