// What the server tests share: packages and their targets, the flag record,
// the OTA partition, the client's view of the status queue and the server
// run as a program on the board.
#pragma once

#include <csignal>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <vector>

#include "BoardRunUtil.h"
#include "RawPkg.h"
#include "UpgradeFlag.h"
#include "UpgradeIpc.h"

namespace srvtest {

using namespace boardrun;

const char* const P5 = "/dev/mmcblk0p5";
const char* const P6 = "/dev/mmcblk0p6";
const char* const P9 = "/dev/mmcblk0p9";
const char* const MTD = "/dev/mtd0";
const uint64_t FLAG_OFF = 0x370000;
const uint64_t MiB = 1024 * 1024;
const uint64_t ROOTFS_LEN = 1200 * MiB;

inline RawModule mmc(const std::string& name, const char* dev, uint64_t off, size_t size, uint32_t seed)
{
    RawModule m;
    m.name = name;
    m.data = bytes(size, seed);
    m.algA = m.algB = 1;  // MMCBLK
    m.pathA = m.pathB = dev;
    m.offA = m.offB = off;
    return m;
}

// A module on NOR at an erase-block boundary clear of the flag.
inline RawModule nor(const std::string& name, uint64_t off, size_t size, uint32_t seed)
{
    RawModule m = mmc(name, MTD, off, size, seed);
    m.algA = m.algB = 0;  // NORFLASH
    return m;
}

// A module with a backup area: part A is written, backupSize bytes of it are
// kept in part B first.
inline RawModule backedUp(const std::string& name, const char* dev, uint64_t offA, uint64_t offB, size_t size,
                          uint32_t seed)
{
    RawModule m = mmc(name, dev, offA, size, seed);
    m.offB = offB;
    m.abMode = 2;
    m.backupSize = size;
    return m;
}

// A module every check before the first write accepts and that fails when
// it runs: an archive that is none, for a partition without a filesystem.
inline RawModule failsWhenRun(const std::string& name, uint32_t seed)
{
    RawModule m = mmc(name, P9, 0, 4096, seed);
    m.algA = m.algB = 4;  // FILESYSTEM
    return m;
}

inline bool written(const RawModule& m) { return readAt(m.pathA, m.offA, m.data.size()) == m.data; }

// The package digest, as the header holds it.
inline std::vector<uint8_t> pkgMd5(const std::vector<uint8_t>& pkg)
{
    return std::vector<uint8_t>(pkg.begin() + 208, pkg.begin() + 224);
}

// After a change of the module records: size and digest made to match, so
// only the layout is wrong.
inline void reseal(std::vector<uint8_t>& pkg)
{
    rawPutLE(pkg, 200, pkg.size() - 512, 8);
    std::vector<uint8_t> d = md5(pkg.data() + 512, pkg.size() - 512);
    rawPut(pkg, 208, d.data(), 16);
}

inline UpgradeFlag makeFlag(uint32_t flagValue, const std::string& file, char slot = 'a',
                            uint8_t state = UPG_STATE_UNSET)
{
    UpgradeFlag f;
    memset(&f, 0, sizeof(f));
    f.magic = UPG_FLAG_MAGIC;
    f.flag = flagValue;
    snprintf(f.upgFile, sizeof(f.upgFile), "%s", file.c_str());
    f.state = state;
    f.slot = slot;
    return f;
}

inline UpgradeFlag flagFrom(const std::vector<uint8_t>& raw)
{
    UpgradeFlag f;
    memset(&f, 0, sizeof(f));
    if (raw.size() == sizeof(f))
        memcpy(&f, raw.data(), sizeof(f));
    return f;
}

inline std::vector<uint8_t> flagBytes(const UpgradeFlag& f)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&f);
    return std::vector<uint8_t>(p, p + sizeof(f));
}

inline std::string text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// Shell line that formats the OTA partition and puts the package file at
// <mount>/slave/<name> (run on the board).
inline std::string otaPlaceCmd(const std::string& pkgPath, const std::string& name, bool format = true)
{
    return std::string(format ? "mkfs.ext4 -q -F /dev/mmcblk0p9 && " : "") +
           "mkdir -p /tmp/ota && mount /dev/mmcblk0p9 /tmp/ota && mkdir -p /tmp/ota/slave && "
           "cp '" + pkgPath + "' '/tmp/ota/slave/" + name + "' && umount /tmp/ota";
}

// Status codes waiting on the server-to-client queue, as the client takes
// them (oldest first); the queue is left empty.
inline std::vector<int> clientMessages()
{
    std::vector<int> codes;
    int q = msgget(SERVER_MQ_KEY, UPG_IPC_FLAGS);
    if (q < 0)
        return codes;
    struct {
        long type;
        char text[MSG_PAYLOAD_SIZE];
    } m;
    while (msgrcv(q, &m, sizeof(m.text), 0, IPC_NOWAIT) >= 0)
        codes.push_back(static_cast<int>(m.type));
    return codes;
}

// upgrade_server as a program on this board, output to a file.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& log) : m_log(log) {}
    ~ServerProcess() { kill(); }

    bool start()
    {
        fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            if (freopen(m_log.c_str(), "w", stdout) == nullptr)
                _exit(126);
            dup2(fileno(stdout), 2);
            std::string cmd = "exec " + tool("upgrade_server");
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return m_pid > 0;
    }

    // Exit status, or -1 when it has not ended within timeoutMs.
    int wait(int timeoutMs)
    {
        for (int waited = 0; m_pid > 0; waited += 20) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (waited >= timeoutMs)
                return -1;
            usleep(20000);
        }
        return -1;
    }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string output() const { return readText(m_log); }

private:
    std::string m_log;
    pid_t m_pid = -1;
};

} // namespace srvtest
