// What the two request-driven transfers (serial microcontroller, video
// decoder over rpmsg) share: staging the module, bounded waits and the dump
// of a frame nobody asked for.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "AlgSupport.h"
#include "RecoveryUpgrade.h"
#include "UpgLog.h"

// A peer that sends only failure statuses after taking the whole image
// resets the failure counter with every request; the sequence is run at most
// this many times before the update gives up.
constexpr int PEER_MAX_RUNS = 12;
// Longest wait for the final status after the end command.  Programming the
// received image takes the peer a few seconds; half a minute of silence
// means it is stuck.
constexpr int PEER_STATUS_WAIT_S = 30;
// Failures in a row (without a data request between) that are tolerated.
constexpr uint16_t PEER_FAIL_LIMIT = 10;

inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t le32At(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline int64_t peerNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1 readable, 0 time-out, -1 failed wait.
inline int peerWaitReadable(int fd, long usec)
{
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    struct timeval tv;
    tv.tv_sec = usec / 1000000;
    tv.tv_usec = usec % 1000000;
    int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// One line per received byte, whatever the log level.
inline void peerDumpFrame(const uint8_t* data, int count)
{
    for (int i = 0; i < count; i++)
        printf("read data[%04d 0x%02x]\n", i, data[i]);
}

// Preparation shared by both transfers: verify the module, copy its data to
// the staging file and leave that file rewound.  maxImage is the largest
// image the wire can address; a larger module is refused before anything is
// staged.  On success *stageFd is open and *imageSize set.
inline bool peerStageImage(RecoveryUpgrade& self, int pkgFd, const ModuleInfo& mod, const char* stagePath,
                           int64_t maxImage, const char* wireWhy, int* stageFd, int32_t* imageSize)
{
    LOGI(" #### verify module - %.*s ...\n", UPG_MODNAME(mod));
    if (!self.moduleIsValid(pkgFd, const_cast<ModuleInfo*>(&mod))) {
        LOGE(" #### module(%.*s) not valid\n", UPG_MODNAME(mod));
        return false;
    }
    LOGI(" #### module(%.*s) verify pass. \n", UPG_MODNAME(mod));

    if (mod.size > static_cast<uint64_t>(maxImage)) {
        LOGE(" #### module(%.*s) image of %llu bytes refused: %s, at most %lld bytes\n", UPG_MODNAME(mod),
             static_cast<unsigned long long>(mod.size), wireWhy, static_cast<long long>(maxImage));
        return false;
    }

    const off_t dataOffset = static_cast<off_t>(mod.offset);
    if (dataOffset < 0 || lseek(pkgFd, dataOffset, SEEK_SET) != dataOffset) {
        LOGE("lseek error(%s)!\n", strerror(errno));
        return false;
    }
    int stage = open(stagePath, O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0644);
    if (stage < 0) {
        LOGE("open %s fail!!!\n", stagePath);
        return false;
    }
    if (!self.copyFile(stage, pkgFd, mod.size)) {
        LOGE("module:%.*s copyFile fail!\n\n", UPG_MODNAME(mod));
        close(stage);
        return false;
    }
    fsync(stage);
    errno = 0;
    off_t end = lseek(stage, 0, SEEK_END);
    if (end < 0 || end <= 0x80) {
        LOGE("lseek (file size)error(%s)!\n", strerror(errno));
        close(stage);
        return false;
    }
    if (end > maxImage) {  // the staged file grew behind our back
        LOGE(" #### module(%.*s) image of %lld bytes refused: %s, at most %lld bytes\n", UPG_MODNAME(mod),
             static_cast<long long>(end), wireWhy, static_cast<long long>(maxImage));
        close(stage);
        return false;
    }
    if (lseek(stage, 0, SEEK_SET) != 0) {
        LOGE("lseek error(%s)!\n", strerror(errno));
        close(stage);
        return false;
    }
    *stageFd = stage;
    *imageSize = static_cast<int32_t>(end);
    return true;
}
