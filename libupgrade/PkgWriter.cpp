/*
 * Builds a package in two passes over each module's source: the first only measures and digests
 * the data, because each record precedes its data and must carry that size and MD5. The second
 * writes record then data at consecutive offsets, feeding both to the package MD5, and rejects a
 * source whose bytes changed. The header is written first with zeroed size and digest and
 * rewritten last.
 */
#include "PkgWriter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <md5.h>
#include <unistd.h>

#include "RecoveryUpgrade.h"

namespace {

constexpr size_t kCopyBuf = 1u << 20;

bool pwriteAll(int fd, const void* buf, size_t len, uint64_t off)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        // Refuses a write whose end would pass INT64_MAX, since pwrite takes a signed off_t; errno
        // is set so callers can report it.
        if (off > static_cast<uint64_t>(INT64_MAX) - len) {
            errno = EFBIG;
            return false;
        }
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero-byte write makes no progress; ENOSPC gives the caller's strerror a reason
            // instead of looping.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string moduleText(const ModuleInfo& info)
{
    // The name field need not be terminated, so strnlen keeps the copy inside its 64 bytes.
    return "module \"" + std::string(info.name, strnlen(info.name, sizeof(info.name))) + "\": ";
}

// One pass over a module's data: its size and digest always; with out >= 0
// also a copy at *outPos onwards, fed to the package digest.
bool pass(PkgWriterModule& m, std::vector<uint8_t>& buf, int out, uint64_t outPos, MD5_CTX* pkg,
          uint8_t md5[UPG_MD5_LEN], uint64_t* size, const std::function<void(uint64_t)>& progress,
          std::string* error)
{
    if (!m.data->rewind()) {
        *error = moduleText(m.info) + m.data->error();
        return false;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = m.data->read(buf.data(), buf.size());
        if (n < 0) {
            *error = moduleText(m.info) + m.data->error();
            return false;
        }
        if (n == 0)
            break;
        size_t len = static_cast<size_t>(n);
        MD5Update(&ctx, buf.data(), len);
        // Only the writing pass touches the package digest and the file; the first pass gives out
        // -1 and a null pkg.
        if (out >= 0) {
            MD5Update(pkg, buf.data(), len);
            if (!pwriteAll(out, buf.data(), len, outPos + total)) {
                *error = std::string("write package: ") + strerror(errno);
                return false;
            }
        }
        total += len;
        // Called per block on both passes, so a caller sees each module's size twice in total.
        if (progress)
            progress(len);
    }
    MD5Final(md5, &ctx);
    *size = total;
    return true;
}

}  // namespace

bool PkgMemorySource::rewind()
{
    m_pos = 0;
    return true;
}

ssize_t PkgMemorySource::read(uint8_t* buf, size_t len)
{
    size_t n = m_len - m_pos < len ? m_len - m_pos : len;
    // Clamped so the count fits the ssize_t return and never reads as failure.
    if (n > static_cast<size_t>(SSIZE_MAX))
        n = static_cast<size_t>(SSIZE_MAX);
    if (n > 0)
        memcpy(buf, m_data + m_pos, n);
    m_pos += n;
    return static_cast<ssize_t>(n);
}

PkgFileSource::~PkgFileSource()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool PkgFileSource::rewind()
{
    if (m_fd >= 0)
        close(m_fd);
    // Refused before the open: a FIFO would block it.
    const char* otherKind = nullptr;
    m_fd = RecoveryUpgrade::openRegularFile(m_path.c_str(), O_RDONLY, false, &otherKind);
    if (m_fd < 0) {
        if (otherKind != nullptr)
            m_error = "data file " + m_path + " is a " + otherKind + ", not a regular file";
        else
            m_error = "cannot open data file " + m_path + ": " + strerror(errno);
        return false;
    }
    return true;
}

ssize_t PkgFileSource::read(uint8_t* buf, size_t len)
{
    if (m_fd < 0) {
        m_error = "read " + m_path + ": not open";
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(m_fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            m_error = "read " + m_path + ": " + strerror(errno);
        // On end or error the descriptor is closed, so read then returns -1 until the next rewind.
        if (n <= 0) {
            // A pass ends here: no descriptor is held between builds.
            close(m_fd);
            m_fd = -1;
        }
        return n;
    }
}

bool pkgPutText(char* field, size_t fieldSize, const std::string& text)
{
    // The terminator must fit: a 64-byte field takes at most 63 characters.
    if (fieldSize == 0 || text.size() >= fieldSize || text.find('\0') != std::string::npos)
        return false;
    memset(field, 0, fieldSize);
    memcpy(field, text.data(), text.size());
    return true;
}

bool pkgWrite(int fd, PkgHeader* header, std::vector<PkgWriterModule>& modules, std::string* error,
              const std::function<void(uint64_t bytes)>& progress)
{
    if (modules.size() > UPG_PKG_MAX_MODULES) {
        *error = std::to_string(modules.size()) + " modules; at most " + std::to_string(UPG_PKG_MAX_MODULES) +
                 " fit";
        return false;
    }
    // All sources are checked before the first pass, so a missing one fails before anything is
    // read or written.
    for (const PkgWriterModule& m : modules) {
        if (m.data == nullptr) {
            *error = moduleText(m.info) + "no data source";
            return false;
        }
    }
    std::vector<uint8_t> buf(kCopyBuf);

    // First pass: the size and digest of each module, needed in its record
    // before its data.
    for (PkgWriterModule& m : modules) {
        if (!pass(m, buf, -1, 0, nullptr, m.info.md5, &m.info.size, progress, error))
            return false;
    }

    // Placeholders: pkgSize and md5 stay zero until the second pass has computed them, and the
    // whole header is rewritten at the end.
    header->pkgNum = static_cast<uint32_t>(modules.size());
    header->pkgSize = 0;
    memset(header->md5, 0, sizeof(header->md5));
    if (!pwriteAll(fd, header, sizeof(*header), 0)) {
        *error = std::string("write package: ") + strerror(errno);
        return false;
    }

    // Second pass: record, then data, each module straight after the last.
    MD5_CTX pkg;
    MD5Init(&pkg);
    uint64_t pos = UPG_PKG_HEADER_SIZE;
    for (PkgWriterModule& m : modules) {
        ModuleInfo& info = m.info;
        // Each record sits at pos and its data right after it: for a first module of 100 bytes,
        // record at 512, data at 1024, next record at 1124.
        info.offset = pos + UPG_MODULE_INFO_SIZE;
        // Checked before writing so offset + size, and the next pos, stay within a signed 64-bit
        // file offset.
        if (info.size > static_cast<uint64_t>(INT64_MAX) - info.offset) {
            *error = moduleText(info) + "package too large";
            return false;
        }
        // The package digest covers each record with its offset, size and md5 filled in, then its
        // data, in file order; the header is not included.
        MD5Update(&pkg, reinterpret_cast<const uint8_t*>(&info), sizeof(info));
        if (!pwriteAll(fd, &info, sizeof(info), pos)) {
            *error = std::string("write package: ") + strerror(errno);
            return false;
        }
        uint8_t again[UPG_MD5_LEN];
        uint64_t size = 0;
        if (!pass(m, buf, fd, info.offset, &pkg, again, &size, progress, error))
            return false;
        // A size or MD5 that differs from the first pass means the record on disk no longer
        // describes the data just written.
        if (size != info.size || memcmp(again, info.md5, sizeof(again)) != 0) {
            *error = moduleText(info) + m.data->name() + " changed while the package was built";
            return false;
        }
        pos = info.offset + info.size;
    }

    header->pkgSize = pos - UPG_PKG_HEADER_SIZE;
    MD5Final(header->md5, &pkg);
    if (!pwriteAll(fd, header, sizeof(*header), 0)) {
        *error = std::string("write package: ") + strerror(errno);
        return false;
    }
    return true;
}
