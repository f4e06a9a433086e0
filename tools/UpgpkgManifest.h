// upgpkg's manifest: the JSON file that names a package's texts and its
// modules, read and checked whole before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upgpkg {

struct PartSpec {
    int32_t alg = -1;
    std::string path;
    uint64_t offset = 0;
};

struct ManifestModule {
    std::string name;
    std::string file;  // resolved against the manifest's folder
    PartSpec a, b;
    uint32_t a_b_mode = 0;
    uint32_t sr_flag = 0;
    uint64_t backupSize = 0;
};

struct Manifest {
    std::string platform, project, version, os_ver, app_ver;
    std::vector<ManifestModule> modules;
};

// Prints "upgpkg: MSG" on standard error; false, for returning at once.
bool fail(const std::string& msg);

// Opens an input file for reading; anything but a regular file is refused
// (a FIFO would block the open).  what: how the file is named in messages.
int openInput(const std::string& path, const std::string& what);

// Reads and checks the manifest at path; module files are resolved against
// its folder.  False after one "upgpkg: ..." line on standard error.
bool loadManifest(const std::string& path, Manifest* man);

}  // namespace upgpkg
