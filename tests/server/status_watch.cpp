// Stands in for the upgrade client on the board: takes every status the
// server sends on the server-to-client queue and prints "status N", one
// line each, as it arrives.  Runs until the boot ends.
#include <cerrno>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "UpgradeIpc.h"

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int q = msgget(SERVER_MQ_KEY, UPG_IPC_FLAGS);
    if (q < 0) {
        perror("status_watch: msgget");
        return 1;
    }
    struct {
        long type;
        char text[MSG_PAYLOAD_SIZE];
    } m;
    for (;;) {
        if (msgrcv(q, &m, sizeof(m.text), 0, 0) < 0) {
            if (errno == EINTR)
                continue;
            perror("status_watch: msgrcv");
            return 1;
        }
        printf("status %ld\n", m.type);
    }
}
