// What any process of the unit can do: post a record of the given kind to
// the USB job's uevent queue (world-writable), as a forger or a stale
// report would.  Usage: upg_uevent_post KIND
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "UsbUevent.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int q = msgget(UEVENT_MQ_KEY, IPC_CREAT | 0666);
    struct {
        long type;
        char text[UEVENT_MSG_TEXT_SIZE];
    } m = {std::atol(argv[1]), {}};
    if (q < 0 || msgsnd(q, &m, sizeof(m.text), 0) != 0) {
        perror("uevent_post");
        return 1;
    }
    return 0;
}
