// Writes an update package: the header, then each module record directly
// followed by its data, with the chain offsets, the data digests, pkgNum,
// pkgSize and the package digest filled in.  Used by the host's package
// builder, the benchmarks and the test fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "PkgFormat.h"

// The data of one module.  Read twice from the first byte: the record, which
// precedes the data, needs the digest of all of it.
class PkgSource {
public:
    virtual ~PkgSource() = default;
    // Starts a pass at the first byte; false (with error()) on failure.
    virtual bool rewind() = 0;
    // The next bytes of the pass: count, 0 at the end, -1 on failure.
    virtual ssize_t read(uint8_t* buf, size_t len) = 0;
    // Name in messages (a file path, for one).
    virtual std::string name() const = 0;
    const std::string& error() const { return m_error; }

protected:
    std::string m_error;
};

// Data held in memory by the caller (not copied).
class PkgMemorySource : public PkgSource {
public:
    PkgMemorySource(const void* data, size_t len) : m_data(static_cast<const uint8_t*>(data)), m_len(len) {}
    explicit PkgMemorySource(const std::vector<uint8_t>& data) : PkgMemorySource(data.data(), data.size()) {}
    bool rewind() override;
    ssize_t read(uint8_t* buf, size_t len) override;
    std::string name() const override { return "memory"; }

private:
    const uint8_t* m_data;
    size_t m_len;
    size_t m_pos = 0;
};

// A regular file (anything else is refused), opened anew for each pass so
// that a file replaced between the passes shows as a changed file.
class PkgFileSource : public PkgSource {
public:
    explicit PkgFileSource(std::string path) : m_path(std::move(path)) {}
    ~PkgFileSource() override;
    PkgFileSource(const PkgFileSource&) = delete;
    PkgFileSource& operator=(const PkgFileSource&) = delete;
    bool rewind() override;
    ssize_t read(uint8_t* buf, size_t len) override;
    std::string name() const override { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

struct PkgWriterModule {
    // Every field but offset, size and md5, which the writer fills in.
    ModuleInfo info;
    PkgSource* data = nullptr;
};

// Copies a text into a fixed record field (zero-filled to its end); false,
// leaving the field untouched, when it holds a NUL or does not fit with its
// terminator.
bool pkgPutText(char* field, size_t fieldSize, const std::string& text);
template <size_t N>
bool pkgPutText(char (&field)[N], const std::string& text)
{
    return pkgPutText(field, N, text);
}

// Writes the package to fd, an empty regular file, at offset 0.  header
// gives the texts; its pkgNum, pkgSize and md5 are filled in, as are the
// offset, size and md5 of each module's record, so the caller sees what was
// written.  progress, if set, is told every block read (twice per module).
// On failure returns false with one line in *error; the file is then
// incomplete.
bool pkgWrite(int fd, PkgHeader* header, std::vector<PkgWriterModule>& modules, std::string* error,
              const std::function<void(uint64_t bytes)>& progress = nullptr);
