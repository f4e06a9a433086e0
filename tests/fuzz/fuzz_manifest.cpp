// The package builder's JSON manifest, arbitrary bytes as the manifest file.
#include <cstdint>
#include <unistd.h>

#include "FuzzUtil.h"

// The tool's own code, its entry point renamed.
#define main upgpkg_main
#include "../../tools/upgpkg.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzzFile(data, size);
    char path[64];
    fuzzFdPath(fd, path, sizeof(path));
    Manifest man;
    loadManifest(path, &man);
    close(fd);
    return 0;
}
