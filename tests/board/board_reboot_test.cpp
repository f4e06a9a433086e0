// The board reboots: a reset request to the remote processor ends the boot
// at once and the next boot starts the platform's programs again on the same
// state.  Runs on the host and drives boardsim itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "BoardRunUtil.h"

using namespace boardrun;

namespace {

// Host processes whose command line mentions `needle`.
int processesWith(const std::string& needle)
{
    int n = 0;
    DIR* d = opendir("/proc");
    while (d != nullptr) {
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string cmdline = readText(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : cmdline)
            c = c == '\0' ? ' ' : c;
        n += cmdline.find(needle) != std::string::npos;
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

std::string script(const TempDir& dir, const std::string& name, const std::string& body)
{
    std::string path = dir.file(name);
    writeText(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

const char* kReset = "printf '\\124\\005\\000\\131' > /dev/rpmsg_css0\n";

TEST(BoardReboot, ResetEndsTheBootAtOnceAndTheNextBootSeesTheState)
{
    TempDir dir("board_reboot");
    ASSERT_TRUE(dir.ok());
    // Boot 1 leaves a mark in flash and /tmp, a process of its own, output
    // it never flushed, then asks for the reset; boot 2 only looks.
    std::string lingerer = dir.file("lingerer");
    script(dir, "lingerer", "while :; do sleep 1; done\n");
    std::string prog = script(dir, "prog.sh",
                              "echo \"boot $BOARDSIM_BOOT\"\n"
                              "if [ \"$BOARDSIM_BOOT\" = 1 ]; then\n"
                              "  printf '\\000' | dd of=/dev/mtd0 bs=1 seek=16 conv=notrunc status=none\n"
                              "  touch /tmp/boot1\n"
                              "  " + lingerer + " &\n"
                              "  printf '\\124\\010\\001\\001\\136' > /dev/rpmsg_css0\n"
                              "  exec python3 -c 'import os, time\n"
                              "out = open(1, \"w\", buffering=4096, closefd=False)\n"
                              "out.write(\"unflushed\")\n"
                              "fd = os.open(\"/dev/rpmsg_css0\", os.O_WRONLY | os.O_NOCTTY)\n"
                              "os.write(fd, bytes([0x54, 5, 0, 0x59]))\n"
                              "time.sleep(60)'\n"
                              "fi\n"
                              "od -An -tx1 -j16 -N1 /dev/mtd0\n"
                              "[ -e /tmp/boot1 ] && echo 'tmp kept'\n"
                              "exit 3\n");
    std::string state = dir.file("state");

    auto r = runBoots(state, 3, {prog}, "--no-emmc --boot-timeout 60");
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(r.boots.size(), 2u);
    const Boot& b1 = r.boots[0];
    const Boot& b2 = r.boots[1];
    EXPECT_EQ(b1.number, 1);
    EXPECT_EQ(b1.end, "reset");
    EXPECT_TRUE(b1.exits.empty());
    EXPECT_EQ(b1.out, "boot 1\n");
    EXPECT_EQ(b1.frames, (std::vector<std::string>{"54 08 01 01 5e", "54 05 00 59"}));
    EXPECT_EQ(b2.number, 2);
    EXPECT_EQ(b2.end, "end");
    EXPECT_EQ(b2.exits, std::vector<std::string>{"3 prog.sh"});
    EXPECT_EQ(b2.out, "boot 2\n 00\n");
    EXPECT_TRUE(b2.frames.empty());
    EXPECT_EQ(readAt(state + "/mtd0.img", 16, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(processesWith(lingerer), 0);
}

TEST(BoardReboot, TheSequenceStopsAtTheBootCountOrTheTimeOut)
{
    TempDir dir("board_reboot");
    ASSERT_TRUE(dir.ok());
    std::string state = dir.file("state");
    std::string resets = script(dir, "resets.sh", std::string(kReset) + "sleep 60\n");
    std::string hangs = script(dir, "hangs.sh", "sleep 60\n");
    struct Case {
        std::vector<std::string> starts;
        int boots;
        std::string options;
        int status;
        std::vector<std::string> ends;
    } cases[] = {
        {{resets}, 2, "--boot-timeout 30", 0, {"reset", "reset"}},
        // The boot lasts while any of its programs runs.
        {{hangs, "true"}, 3, "--no-peers --boot-timeout 2", 124, {"timeout"}},
        // Not a shell line: split into words and run as they are.
        {{"sh -c 'exit 5'", "true"}, 3, "--no-peers", 5, {"end"}},
    };
    int next = 1;
    for (const auto& c : cases) {
        auto r = runBoots(state, c.boots, c.starts, "--no-emmc " + c.options);
        EXPECT_EQ(r.status, c.status) << c.starts[0];
        ASSERT_EQ(r.boots.size(), c.ends.size()) << c.starts[0];
        for (size_t i = 0; i < c.ends.size(); i++) {
            // Boots of a state dir are numbered on across runs.
            EXPECT_EQ(r.boots[i].number, next++);
            EXPECT_EQ(r.boots[i].end, c.ends[i]);
        }
    }
    EXPECT_EQ(count(readText(state + "/boots.log"), "boot 4 exit 5 sh\n"), 1u);
}

}  // namespace
