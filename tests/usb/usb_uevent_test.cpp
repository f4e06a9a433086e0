// Uevent datagrams into NETLINK_MSG, and the record through the private
// queue (a fresh board per case: the queue key is fixed).
#include "CaptureStdout.h"
#include "UsbUevent.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

namespace {

// A datagram as the kernel sends it: every string NUL-terminated.
std::string uevent(const std::vector<std::string>& parts)
{
    // Each part gets its own terminator, so the datagram ends in a NUL and its length counts every
    // terminator.
    std::string s;
    for (const auto& p : parts)
        s += p + '\0';
    return s;
}

const std::string kDisk = "/devices/platform/soc/38200000.usb/ci_hdrc.0/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
// The partition's device path is the disk's path with "/sda1" appended, as the kernel reports it.
const std::string kPart = kDisk + "/sda1";

// kind is the expected mtype, and the strings are the expected contents of the record's five
// fields.
struct Case {
    const char* what;
    std::string datagram;
    int32_t kind;
    std::string action, subsystem, devname, devtype, devpath;
};

std::vector<Case> cases()
{
    // At 309 characters this path exceeds the 128-byte devpath field and is expected back as its
    // first 127.
    const std::string longPath = "/devices/" + std::string(300, 'p');
    // An add or remove of a block device named sda, sda1 or sdb1 maps to UEVENT_USB_ADD or
    // UEVENT_USB_REMOVE. A usb-subsystem device, an mmcblk name, a change, an action that is not
    // exactly "add", or a missing subsystem or devname maps to UEVENT_OTHER. The fields are filled
    // either way.
    return {
        {"disk added",
         uevent({"add@" + kDisk, "ACTION=add", "DEVPATH=" + kDisk, "SUBSYSTEM=block", "MAJOR=8", "MINOR=0",
                 "DEVNAME=sda", "DEVTYPE=disk", "DISKSEQ=7", "SEQNUM=2291"}),
         UEVENT_USB_ADD, "add", "block", "sda", "disk", kDisk},
        {"partition added",
         uevent({"add@" + kPart, "ACTION=add", "DEVPATH=" + kPart, "SUBSYSTEM=block", "MAJOR=8", "MINOR=1",
                 "DEVNAME=sda1", "DEVTYPE=partition", "DISKSEQ=7", "PARTN=1", "SEQNUM=2292"}),
         UEVENT_USB_ADD, "add", "block", "sda1", "partition", kPart},
        {"partition removed",
         uevent({"remove@" + kPart, "ACTION=remove", "DEVPATH=" + kPart, "SUBSYSTEM=block", "MAJOR=8", "MINOR=1",
                 "DEVNAME=sda1", "DEVTYPE=partition", "SEQNUM=2301"}),
         UEVENT_USB_REMOVE, "remove", "block", "sda1", "partition", kPart},
        {"disk removed",
         uevent({"remove@" + kDisk, "ACTION=remove", "DEVPATH=" + kDisk, "SUBSYSTEM=block", "MAJOR=8", "MINOR=0",
                 "DEVNAME=sda", "DEVTYPE=disk", "SEQNUM=2302"}),
         UEVENT_USB_REMOVE, "remove", "block", "sda", "disk", kDisk},
        {"usb device, not a disk",
         uevent({"add@/devices/platform/soc/38200000.usb/ci_hdrc.0/usb1/1-1", "ACTION=add",
                 "DEVPATH=/devices/platform/soc/38200000.usb/ci_hdrc.0/usb1/1-1", "SUBSYSTEM=usb",
                 "MAJOR=189", "MINOR=4", "DEVNAME=bus/usb/001/005", "DEVTYPE=usb_device", "PRODUCT=781/5581/100",
                 "SEQNUM=2280"}),
         UEVENT_OTHER, "add", "usb", "bus/usb/001/005", "usb_device",
         "/devices/platform/soc/38200000.usb/ci_hdrc.0/usb1/1-1"},
        {"eMMC partition",
         uevent({"add@/devices/block/mmcblk0/mmcblk0p1", "ACTION=add", "DEVPATH=/devices/block/mmcblk0/mmcblk0p1",
                 "SUBSYSTEM=block", "DEVNAME=mmcblk0p1", "DEVTYPE=partition"}),
         UEVENT_OTHER, "add", "block", "mmcblk0p1", "partition", "/devices/block/mmcblk0/mmcblk0p1"},
        {"change of a disk",
         uevent({"change@" + kDisk, "ACTION=change", "DEVPATH=" + kDisk, "SUBSYSTEM=block", "DEVNAME=sda",
                 "DEVTYPE=disk", "DISK_MEDIA_CHANGE=1"}),
         UEVENT_OTHER, "change", "block", "sda", "disk", kDisk},
        // Broken or hostile datagrams.
        {"last string not terminated",
         std::string("add@/x\0ACTION=add\0SUBSYSTEM=block\0DEVNAME=sdb1", 47), UEVENT_USB_ADD, "add", "block",
         "sdb1", "", ""},
        {"values longer than their fields are cut",
         uevent({"add@/x", "ACTION=add" + std::string(40, 'a'), "SUBSYSTEM=block" + std::string(40, 'b'),
                 "DEVNAME=sd" + std::string(40, 'c'), "DEVTYPE=" + std::string(40, 'd'), "DEVPATH=" + longPath}),
         UEVENT_OTHER, ("add" + std::string(40, 'a')).substr(0, 31), ("block" + std::string(40, 'b')).substr(0, 31),
         ("sd" + std::string(40, 'c')).substr(0, 31), std::string(31, 'd'), longPath.substr(0, 127)},
        {"keys without '=' are no keys",
         uevent({"add@/x", "ACTION", "ACTIONadd", "SUBSYSTEM:block", "DEVNAMEsda", "SUBSYSTEM=block",
                 "DEVNAME=sda"}),
         UEVENT_OTHER, "", "block", "sda", "", ""},
        {"no subsystem", uevent({"add@/x", "ACTION=add", "DEVNAME=sda", "DEVTYPE=disk"}), UEVENT_OTHER, "add",
         "", "sda", "disk", ""},
        {"no devname", uevent({"add@/x", "ACTION=add", "SUBSYSTEM=block"}), UEVENT_OTHER, "add", "block", "",
         "", ""},
        {"strings after the first empty one are ignored",
         std::string("add@/x\0ACTION=add\0\0SUBSYSTEM=block\0DEVNAME=sda\0", 48), UEVENT_OTHER, "add", "", "",
         "", ""},
        {"empty", std::string(), UEVENT_OTHER, "", "", "", "", ""},
        {"zeros (a failed receive)", std::string(4096, '\0'), UEVENT_OTHER, "", "", "", "", ""},
        {"no NUL at all", std::string(4096, 'A'), UEVENT_OTHER, "", "", "", "", ""},
    };
}

TEST(UeventParse, KernelTextsAndBrokenOnes)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        NETLINK_MSG m;
        // 0x5A in every byte makes any field that parseUevent leaves unwritten show up in the
        // comparisons below.
        memset(&m, 0x5A, sizeof(m));
        // A copy of exactly the datagram's bytes: ASan sees a read past it.
        std::vector<char> buf(c.datagram.begin(), c.datagram.end());
        // The length passed is the vector's size, so parsing must stop within those bytes even
        // when no NUL ends them.
        parseUevent(buf.data(), buf.size(), &m);
        EXPECT_EQ(m.mtype, c.kind);
        // Each field holds its value and zeros after it: nothing of the old
        // bytes is left, and every field is terminated inside itself.
        auto field = [](const char* f, size_t size, const std::string& want) {
            std::string expect = want;
            // The expected value is padded with zeros to the field's full size: 32 bytes for the
            // four short fields and 128 for devpath.
            expect.resize(size, '\0');
            EXPECT_EQ(std::string(f, size), expect) << want;
        };
        field(m.action, sizeof(m.action), c.action);
        field(m.subsystem, sizeof(m.subsystem), c.subsystem);
        field(m.devname, sizeof(m.devname), c.devname);
        field(m.devtype, sizeof(m.devtype), c.devtype);
        field(m.devpath, sizeof(m.devpath), c.devpath);
    }
}

TEST(UeventParse, NullBufferGivesOther)
{
    NETLINK_MSG m;
    memset(&m, 0x5A, sizeof(m));
    // A null buffer with a nonzero length is treated as empty: the kind is UEVENT_OTHER and the
    // fields are cleared.
    parseUevent(nullptr, 4096, &m);
    EXPECT_EQ(m.mtype, UEVENT_OTHER);
    EXPECT_STREQ(m.action, "");
    parseUevent(nullptr, 0, nullptr);  // must not crash
}

// Each string one line; a value's newline, ESC or backslash cannot forge a
// line or reach the terminal.
TEST(UeventParse, EchoPrintsEachStringAsALine)
{
    // The 55 bytes hold three strings. The third carries a newline, an ESC and a backslash inside
    // one value.
    std::string d = std::string("add@/x\0ACTION=add\0DEVNAME=sda\n[ERROR][x:1] forged\x1b[2J\\\0", 55);
    NETLINK_MSG m;
    // The trailing true makes parseUevent print each string it reads.
    std::string out = captureStdout([&] { parseUevent(d.data(), d.size(), &m, true); });
    EXPECT_EQ(out, "add@/x\nACTION=add\nDEVNAME=sda\\n[ERROR][x:1] forged\\x1b[2J\\\\\n");
}

NETLINK_MSG sample(int32_t kind)
{
    // The zero-initialisation leaves devpath's last byte as the terminator after the 127 'p'
    // characters, so every field ends inside itself.
    NETLINK_MSG m{};
    m.mtype = kind;
    strcpy(m.action, "remove");
    strcpy(m.subsystem, "block");
    strcpy(m.devname, "sdb1");
    strcpy(m.devtype, "partition");
    memset(m.devpath, 'p', sizeof(m.devpath) - 1);
    return m;
}

// This is the plain System V message layout another process uses: a long type, then text. 400
// bytes leaves room for messages longer than the 256-byte record text.
struct RawMsg {
    long mtype;
    char mtext[400];
};

TEST(UeventQueue, RecordsPassInOrderWithTheKernelsLayout)
{
    int id = -1;
    NETLINK_MSG a = sample(UEVENT_USB_REMOVE), b = sample(UEVENT_USB_UNUSABLE);
    // The first send opens the queue and stores its id in id, and the second send reuses that id.
    ASSERT_TRUE(sndNelinkUevent(&id, &a));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(sndNelinkUevent(&id, &b));

    // What another process sees on the queue: a long type and 256 bytes of
    // text, the record's fields after mtype.
    int raw = msgget(UEVENT_MQ_KEY, 0);
    ASSERT_EQ(raw, id);
    RawMsg r;
    // IPC_NOWAIT makes an empty queue fail the test instead of blocking. The 256 bytes are the
    // four 32-byte fields plus the 128-byte devpath.
    ASSERT_EQ(msgrcv(raw, &r, sizeof(r.mtext), 0, IPC_NOWAIT), 256);
    EXPECT_EQ(r.mtype, UEVENT_USB_REMOVE);
    EXPECT_EQ(memcmp(r.mtext, a.action, 256), 0);
    // Re-queuing a after b means the receives below must return b, then a: the queue keeps arrival
    // order.
    ASSERT_EQ(msgsnd(raw, &r, 256, 0), 0);  // back behind b

    int other = -1;  // a second user of the queue opens it itself
    NETLINK_MSG got;
    memset(&got, 0x5A, sizeof(got));
    // With other still -1, the receive opens the queue itself and stores the same id that the
    // sender got.
    ASSERT_TRUE(rcvNelinkUevent(&other, &got));
    EXPECT_EQ(other, id);
    EXPECT_EQ(memcmp(&got, &b, sizeof(got)), 0);
    ASSERT_TRUE(rcvNelinkUevent(&other, &got));
    EXPECT_EQ(memcmp(&got, &a, sizeof(got)), 0);
}

TEST(UeventQueue, ForeignMessagesAreCutAndTerminated)
{
    int id = -1;
    // IPC_CREAT lets the test create the queue and fill it with messages that sndNelinkUevent
    // would never send.
    int raw = msgget(UEVENT_MQ_KEY, IPC_CREAT | 0666);
    ASSERT_GE(raw, 0);
    RawMsg big;
    big.mtype = UEVENT_USB_ADD;
    memset(big.mtext, 'x', sizeof(big.mtext));
    // 400 bytes, more than the 256 that the record's text can take.
    ASSERT_EQ(msgsnd(raw, &big, sizeof(big.mtext), 0), 0);
    RawMsg small;
    small.mtype = UEVENT_USB_REMOVE;
    memcpy(small.mtext, "add", 4);
    ASSERT_EQ(msgsnd(raw, &small, 4, 0), 0);
    bool wide = sizeof(long) > sizeof(int32_t);
    if (wide) {
        RawMsg huge;
        // (2^32) * 2 + UEVENT_USB_ADD leaves exactly UEVENT_USB_ADD in the low 32 bits. A receiver
        // that kept only those bits would turn it into an add event.
        huge.mtype = static_cast<long>((static_cast<unsigned long>(UINT32_MAX) + 1) * 2 + UEVENT_USB_ADD);
        ASSERT_EQ(msgsnd(raw, &huge, 0, 0), 0);
    }

    NETLINK_MSG m;
    // Longer than 256 bytes: cut, not left in the queue.
    ASSERT_TRUE(rcvNelinkUevent(&id, &m));
    EXPECT_EQ(m.mtype, UEVENT_USB_ADD);
    // Each field keeps its last byte for the terminator: 31 'x' in action and 127 in devpath.
    EXPECT_EQ(std::string(m.action), std::string(31, 'x'));
    EXPECT_EQ(std::string(m.devpath), std::string(127, 'x'));
    // Shorter: the rest reads as zeros.
    memset(&m, 0x5A, sizeof(m));
    ASSERT_TRUE(rcvNelinkUevent(&id, &m));
    EXPECT_EQ(m.mtype, UEVENT_USB_REMOVE);
    EXPECT_STREQ(m.action, "add");
    EXPECT_STREQ(m.subsystem, "");
    EXPECT_STREQ(m.devpath, "");
    if (wide) {
        // A type that would wrap to an add event is none.
        ASSERT_TRUE(rcvNelinkUevent(&id, &m));
        EXPECT_EQ(m.mtype, UEVENT_OTHER);
    }
    // A message count of zero shows that all the foreign messages were consumed, including the
    // 400-byte one.
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(raw, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);
}

TEST(UeventQueue, BadArgumentsAndAKindTheKernelRefuses)
{
    int id = -1;
    NETLINK_MSG m = sample(0);
    // Both null cases and the null id pointer are refused with the param error before any queue
    // call. Only the type-0 record reaches msgsnd and gets its error text.
    std::string out = captureStdout([&] {
        EXPECT_FALSE(sndNelinkUevent(&id, nullptr));
        EXPECT_FALSE(rcvNelinkUevent(&id, nullptr));
        EXPECT_FALSE(sndNelinkUevent(nullptr, &m));
        EXPECT_FALSE(sndNelinkUevent(&id, &m));  // type 0: EINVAL
    });
    EXPECT_NE(out.find("[ERROR][sndNelinkUevent:"), std::string::npos) << out;
    EXPECT_NE(out.find("param error!"), std::string::npos);
    EXPECT_NE(out.find("msgsnd error: Invalid argument"), std::string::npos);
}

}  // namespace
