// The microcontroller transfer fed arbitrary bytes from the serial peer.
#include "PeerHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return peerfuzz::runPeer(kMcuProtocol, data, size);
}
