/* The board's display: /dev/dri/card0 emulated inside the shim (drm.c).
 * boardshim.c hands over the configuration, opens of the node, ioctls and
 * closes of the descriptors it marks; drm.c asks back for the descriptor
 * kind and the board-wide frame counter. */
#pragma once

#include <stdint.h>
#include <sys/stat.h>

/* "display.<key> <value>" lines of the board configuration. */
void drm_config(const char *key, const char *val);
/* Is path the card's char node (226:0) on a board with a display? */
int drm_is_node(int dirfd, const char *path);
/* Opens the card: a descriptor the caller marks as a DRM one, or -1. */
int drm_open(int flags);
int drm_ioctl(int fd, unsigned long req, void *arg);
void drm_close(int fd);
void drm_fake_stat(struct stat *st);
void drm_fake_stat64(struct stat64 *st);

/* Provided by boardshim.c. */
int shim_fd_is_drm(int fd);
uint32_t shim_next_frame(void);
