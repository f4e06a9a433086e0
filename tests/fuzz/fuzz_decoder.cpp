// The decoder transfer fed arbitrary bytes from the remote processor's line.
#include "PeerHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return peerfuzz::runPeer(kDecoderProtocol, data, size);
}
