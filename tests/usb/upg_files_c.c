/* An outside program in plain C: lists the packages on the USB disks through
 * the library's exported function, one name a line after the count. */
#include <stdio.h>

#include "UpgradeApi.h"

int main(void)
{
    char files[UPG_FILES_MAX * UPG_FILE_NAME_SIZE];
    unsigned int count = 99;
    if (!get_upgrade_files(files, &count))
        return 1;
    printf("count %u\n", count);
    for (unsigned int i = 0; i < count && i < UPG_FILES_MAX; ++i)
        printf("file %s\n", files + i * UPG_FILE_NAME_SIZE);
    return 0;
}
