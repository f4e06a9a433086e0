#include "RemoteProc.h"

#include <cstring>

size_t rprocBuildFrame(uint8_t cmd, const uint8_t* payload, size_t payloadLen, uint8_t* out,
                       size_t outSize)
{
    if (payloadLen > RPROC_FRAME_MAX_PAYLOAD || (payloadLen > 0 && payload == nullptr) ||
        out == nullptr || outSize < payloadLen + RPROC_FRAME_OVERHEAD)
        return 0;

    size_t n = 0;
    out[n++] = RPROC_FRAME_START;
    out[n++] = cmd;
    out[n++] = static_cast<uint8_t>(payloadLen);
    if (payloadLen > 0)
        memcpy(out + n, payload, payloadLen);
    n += payloadLen;

    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + out[i]);
    out[n++] = sum;
    return n;
}
