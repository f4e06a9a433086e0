/* Stands in for the platform's programs that ask for an update (the settings
 * menu, the OTA downloader): one request through the library's exported
 * function, as an outside program makes it.
 *   upgrade_request usb | ota PACKAGE | sync */
#include <stdio.h>
#include <string.h>

#include "UpgradeApi.h"

int main(int argc, char** argv)
{
    unsigned int flag = 0;
    const char* file = NULL;
    if (argc == 2 && strcmp(argv[1], "usb") == 0) {
        flag = 1;
    } else if (argc == 3 && strcmp(argv[1], "ota") == 0) {
        flag = 2;
        file = argv[2];
    } else if (argc == 2 && strcmp(argv[1], "sync") == 0) {
        flag = 4;
    } else {
        fprintf(stderr, "usage: upgrade_request usb | ota PACKAGE | sync\n");
        return 2;
    }
    if (!set_upgrade_flag(flag, file)) {
        fprintf(stderr, "upgrade_request: set_upgrade_flag(%u) failed\n", flag);
        return 1;
    }
    printf("set_upgrade_flag(%u, %s%s%s)\n", flag, file ? "\"" : "", file ? file : "NULL", file ? "\"" : "");
    return 0;
}
