// The uevent parse fed arbitrary datagrams, and the kind of a record of
// arbitrary bytes (anyone may post to the uevent queue).  The first byte
// picks the mode: bit 0 echoes each string, bit 1 places the datagram in a
// zeroed buffer of the uevent thread's size (as it is received) instead of a
// buffer of exactly its own length (a read past the end is then seen).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "UsbUevent.h"

namespace {

// A field holds a terminated value that came from a "KEY=value" string of
// the datagram.  (A key given twice leaves the later value, and what is left
// of a longer earlier one after its terminator.)
void checkField(const char* field, size_t size, const char* key, const char* dgram, size_t len)
{
    const size_t n = strnlen(field, size);
    if (n == size)
        abort();
    if (n == 0)
        return;
    char want[160];
    const int w = snprintf(want, sizeof(want), "%s=%s", key, field);
    if (w <= 0 || static_cast<size_t>(w) >= sizeof(want) ||
        memmem(dgram, len, want, static_cast<size_t>(w)) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > UEVENT_BUF_SIZE + 1)
        return 0;
    const bool echo = data[0] & 1;
    const bool threadBuffer = data[0] & 2;
    const size_t len = size - 1;
    const size_t bufLen = threadBuffer ? UEVENT_BUF_SIZE : len;
    std::unique_ptr<char[]> buf(new char[bufLen]());
    memcpy(buf.get(), data + 1, len);

    NETLINK_MSG m;
    memset(&m, 0xA5, sizeof(m));
    parseUevent(buf.get(), bufLen, &m, echo);
    checkField(m.action, sizeof(m.action), "ACTION", buf.get(), bufLen);
    checkField(m.subsystem, sizeof(m.subsystem), "SUBSYSTEM", buf.get(), bufLen);
    checkField(m.devname, sizeof(m.devname), "DEVNAME", buf.get(), bufLen);
    checkField(m.devtype, sizeof(m.devtype), "DEVTYPE", buf.get(), bufLen);
    checkField(m.devpath, sizeof(m.devpath), "DEVPATH", buf.get(), bufLen);
    if (m.mtype != classifyUevent(m))
        abort();
    const bool sdBlock = strcmp(m.subsystem, "block") == 0 && strncmp(m.devname, "sd", 2) == 0;
    const int32_t want = !sdBlock                          ? UEVENT_OTHER
                         : strcmp(m.action, "add") == 0    ? UEVENT_USB_ADD
                         : strcmp(m.action, "remove") == 0 ? UEVENT_USB_REMOVE
                                                           : UEVENT_OTHER;
    if (m.mtype != want)
        abort();

    // The same bytes as a record from the queue, fields unterminated: the
    // kind is judged within the record.
    std::unique_ptr<NETLINK_MSG> raw(new NETLINK_MSG);
    memset(raw.get(), 0, sizeof(NETLINK_MSG));
    memcpy(raw.get(), data + 1, len < sizeof(NETLINK_MSG) ? len : sizeof(NETLINK_MSG));
    const int32_t kind = classifyUevent(*raw);
    if (kind != UEVENT_OTHER && kind != UEVENT_USB_ADD && kind != UEVENT_USB_REMOVE)
        abort();
    return 0;
}
