/* The library's plain functions for programs outside the update system:
 * request an update, clear the request, read or set the result, list the
 * packages on the mounted USB disks.  Plain C; every function returns 1 on
 * success and 0 on failure. */
#ifndef UPGRADE_API_H
#define UPGRADE_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* get_upgrade_files fills at most UPG_FILES_MAX names of UPG_FILE_NAME_SIZE
 * bytes each (NUL-terminated), so its area is 1024 bytes. */
#define UPG_FILES_MAX 8
#define UPG_FILE_NAME_SIZE 128

/* Requests an update at the next start of the upgrade server: flag 1 USB,
 * 2 OTA, 4 root-filesystem sync.  A non-null file names the package (at most
 * 127 characters; a longer name is refused and nothing is written); null
 * keeps the name already recorded. */
int set_upgrade_flag(unsigned int flag, const char* file);
/* Clears the request, the package name, the result and the progress. */
int clear_upgrade_flag(void);
/* The result of the last update: 0 success, 1 failed, 2 continuing,
 * 0xFF none. */
int get_upgrade_comp_state(unsigned char* state);
int set_upgrade_comp_state(unsigned char state);
/* Names of the files beginning with "LumenoD3" in the top directories of
 * the mounted USB disks (any ending): files must hold
 * UPG_FILES_MAX * UPG_FILE_NAME_SIZE bytes.  0 when there is none (files and
 * count untouched). */
int get_upgrade_files(char* files, unsigned int* count);

#ifdef __cplusplus
}
#endif

#endif
