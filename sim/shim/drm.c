/*
 * The board's display: a DRM/KMS card with one CRTC, one encoder and one
 * connected panel with a single mode, emulated in the process that opens
 * /dev/dri/card0 (a char node 226:0 without a driver behind it).
 *
 * - The descriptor is the read end of a pipe: flip-complete events are
 *   written into it, so read(), poll() and select() behave as on the kernel's
 *   device.  Like the kernel, at most 4096 bytes of events may wait unread;
 *   a flip that asks for one more fails with ENOMEM.
 * - Dumb buffers live in memfds; mmap of the card at a buffer's map offset
 *   maps its memfd.
 * - Whatever is put on screen (SetCrtc, page flip) is written as a PNG into
 *   the board's screen directory, numbered board-wide; the scanout record
 *   (pid, memfd, size, pitch) lets "boardsim screenshot" take the picture
 *   on screen at any moment.
 * - Every request is traced as one line: NAME detail RESULT.
 *
 * The state belongs to the process: two processes that open the card each
 * see a display of their own.
 */
#include "shim.h"
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#if __has_include(<drm/drm_mode.h>)
#include <drm/drm.h>
#include <drm/drm_mode.h>
#else
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#endif

#if __has_include(<drm/drm_fourcc.h>)
#include <drm/drm_fourcc.h>
#else
#include <libdrm/drm_fourcc.h>
#endif


/* Character-device major number that drm_is_node checks and drm_node reports, always paired with
   minor 0. */
#define DRM_MAJOR 226
/* Fixed object ids for the one CRTC, encoder and connector; requests naming any other id fail with
   ENOENT. */
#define CRTC_ID 31
#define ENCODER_ID 32
#define CONNECTOR_ID 33
/* Framebuffer ids start here and count up, so they never collide with the CRTC, encoder or
   connector ids. */
#define FIRST_FB_ID 40
#define MAX_BUFS 16
#define MAX_FBS 16
/* At most this many card files can be open at once; a further open fails with EMFILE. */
#define MAX_FILES 8
#define EVENT_SPACE 4096
/* Handle 3, for example, maps at offset 0x300000; map_card reverses this by matching handle *
   MAP_STEP against the offset. */
#define MAP_STEP 0x100000ull /* map offset = handle * 1 MiB */

/* One dumb buffer slot; a handle of 0 marks the slot free, and free_dumb zeroes the whole slot to
   release it. */
struct dumb {
    uint32_t handle; /* 0: free slot */
    uint32_t width, height, bpp, pitch;
    uint64_t size;
    int memfd;
    /* Mapped with the real mmap at creation, so write_png can read pixels without the client's own
       mapping. */
    void *mem;  /* our own mapping, for the pictures */
    /* An orphan is skipped by dumb_of but still found by memory_of, so framebuffers keep showing
       it until the last one goes. */
    int orphan; /* handle destroyed, memory kept for a framebuffer */
};

/* One framebuffer slot; handle names the dumb buffer whose memory it scans out. */
struct fb {
    uint32_t id; /* 0: free slot */
    uint32_t width, height, pitch, bpp, depth, handle;
};

/* One open card file, identified by its pipe's inode so that dup'd or inherited descriptors map to
   the same event queue. */
struct file {
    ino_t ino; /* of the pipe's read end; 0: free slot */
    int wfd;   /* write end, where events go */
};

/* All display state for this process; width and height default to 720p but only become usable once
   a valid size is configured. */
static struct {
    uint32_t width, height;
    char screen_dir[512];
    char scanout[512];
    char trace[512];
    int configured;
    struct dumb bufs[MAX_BUFS];
    struct fb fbs[MAX_FBS];
    struct file files[MAX_FILES];
    /* Both start at 0 and are raised to their first value (1 and FIRST_FB_ID) on first use. */
    uint32_t next_handle, next_fb;
    /* CRTC */
    uint32_t crtc_fb;
    /* Top-left corner of the panel's viewport inside the scanned-out framebuffer. */
    uint32_t crtc_x, crtc_y;
    int mode_valid;
    /* Counts completed page flips; it is reported both in flip events and in wait_vblank replies. */
    uint32_t vblank_seq;
} dev = {.width = 1280, .height = 720};

static int is_drm_fd(int fd)
{
    /* True only for descriptors the shim has recorded as belonging to this card. */
    return shim_fd_device(fd) == &shim_drm;
}

/* Pictures are numbered board-wide, or per process without a board. */
static uint32_t next_frame(void)
{
    /* Fallback counter used when no board-wide counters are present; it starts numbering at 1. */
    static uint32_t local;
    return shim_counters ? shim_bump(&shim_counters->frames) : ++local;
}

static int (*real_ioctl_fn)(int, unsigned long, ...);
static void *(*real_mmap_fn)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64_fn)(void *, size_t, int, int, int, off64_t);

static void copy_text(char *dst, size_t cap, const char *src)
{
    snprintf(dst, cap, "%s", src);
}

/* A bad size such as "0x480" or "9000x100" is ignored and leaves configured unchanged; a good one
   like "800x480" enables the card. Unknown keys are dropped without error. */
static void drm_config(const char *key, const char *val)
{
    if (!strcmp(key, "size")) {
        unsigned w, h;
        if (sscanf(val, "%ux%u", &w, &h) == 2 && w >= 1 && h >= 1 && w <= 8192 && h <= 8192) {
            dev.width = w;
            dev.height = h;
            dev.configured = 1;
        }
    } else if (!strcmp(key, "screen")) {
        copy_text(dev.screen_dir, sizeof dev.screen_dir, val);
    } else if (!strcmp(key, "scanout")) {
        copy_text(dev.scanout, sizeof dev.scanout, val);
    } else if (!strcmp(key, "trace")) {
        copy_text(dev.trace, sizeof dev.trace, val);
    }
}

/* A path is claimed only if it contains "dri" and resolves to the char node 226:0, and only after
   a size has been configured. */
static int drm_is_node(int dirfd, const char *path)
{
    struct stat st;
    if (!dev.configured || !path || !strstr(path, "dri"))
        return 0;
    if (fstatat(dirfd, path, &st, 0) != 0)
        return 0;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == DRM_MAJOR && minor(st.st_rdev) == 0;
}

/* Writes nothing unless a trace file is configured; the file is opened and closed on every call,
   so lines from several processes are appended one by one. */
static void trace(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    int n, fd;
    if (!dev.trace[0])
        return;
    va_start(ap, fmt);
    /* Leaves one byte of the buffer free so the newline always fits. A message that is too long is
       cut to 254 characters plus the newline. */
    n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof buf - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    fd = open(dev.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, buf, (size_t)n) < 0) {
        /* best effort */
    }
    close(fd);
}

/* Turns an errno value into the RESULT word of a trace line; errors not listed here appear as
   "ERR". */
static const char *res_name(int err)
{
    switch (err) {
    case 0: return "ok";
    case EINVAL: return "EINVAL";
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case ENOSPC: return "ENOSPC";
    case EFAULT: return "EFAULT";
    case EBUSY: return "EBUSY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "ERR";
    }
}

/* Runs as a constructor and is also called from every entry point, so a call that arrives before
   the constructor has run still finds the next ioctl and mmap in link order. */
__attribute__((constructor)) static void resolve(void)
{
    if (!real_ioctl_fn)
        *(void **)(&real_ioctl_fn) = dlsym(RTLD_NEXT, "ioctl");
    if (!real_mmap_fn)
        *(void **)(&real_mmap_fn) = dlsym(RTLD_NEXT, "mmap");
    if (!real_mmap64_fn)
        *(void **)(&real_mmap64_fn) = dlsym(RTLD_NEXT, "mmap64");
}

/* ---- files and events ---- */

static struct file *file_of(int fd)
{
    /* Looks up the inode of fd's pipe; returns NULL for a descriptor that is not the read end of a
       registered card file. */
    struct stat st;
    if (fstat(fd, &st) != 0)
        return NULL;
    for (int i = 0; i < MAX_FILES; i++)
        if (dev.files[i].ino && dev.files[i].ino == st.st_ino)
            return &dev.files[i];
    return NULL;
}

/* Returns the read end of a fresh pipe as the card descriptor and keeps the write end for flip
   events. */
static int drm_open(int flags)
{
    int p[2];
    struct stat st;
    struct file *slot = NULL;
    resolve();
    for (int i = 0; i < MAX_FILES && !slot; i++)
        if (!dev.files[i].ino)
            slot = &dev.files[i];
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    /* Both ends start close-on-exec; below, only the read end gets the caller's O_CLOEXEC and
       O_NONBLOCK choices. */
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    if (!(flags & O_CLOEXEC))
        fcntl(p[0], F_SETFD, 0);
    if (flags & O_NONBLOCK)
        fcntl(p[0], F_SETFL, O_NONBLOCK);
    /* A non-blocking write end means a flip event is never blocked by a full pipe; the write
       simply fails. */
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    fstat(p[0], &st);
    slot->ino = st.st_ino;
    slot->wfd = p[1];
    trace("open %ux%u ok", dev.width, dev.height);
    return p[0];
}

static void drm_close(int fd)
{
    /* Closing one of several descriptors of the same file keeps its queue: descriptors 0 to 4095
       are scanned for another card descriptor on the same pipe inode. */
    struct file *f = file_of(fd);
    /* The event queue goes with the last descriptor of the file. */
    for (int other = 0; f && other < 4096; other++) {
        struct stat st;
        if (other != fd && is_drm_fd(other) && fstat(other, &st) == 0 && st.st_ino == f->ino)
            return;
    }
    if (f) {
        close(f->wfd);
        f->ino = 0;
        f->wfd = -1;
    }
}

/* ---- the panel's one mode ---- */

static void panel_mode(struct drm_mode_modeinfo *m)
{
    /* Builds the only mode the panel offers, sized to the configured display; every field not set
       below stays zero. */
    memset(m, 0, sizeof *m);
    m->hdisplay = (uint16_t)dev.width;
    m->vdisplay = (uint16_t)dev.height;
    if (dev.width == 1280 && dev.height == 720) {
        /* CEA-861 720p60 */
        m->hsync_start = 1390;
        m->hsync_end = 1430;
        m->htotal = 1650;
        m->vsync_start = 725;
        m->vsync_end = 730;
        m->vtotal = 750;
        m->clock = 74250;
    } else {
        /* Generic timings for other sizes: 1024x768, for example, gives htotal 1184 and vtotal
           796, so the clock is 1184*796*60/1000 = 56547 kHz. */
        m->hsync_start = (uint16_t)(dev.width + 48);
        m->hsync_end = (uint16_t)(dev.width + 80);
        m->htotal = (uint16_t)(dev.width + 160);
        m->vsync_start = (uint16_t)(dev.height + 3);
        m->vsync_end = (uint16_t)(dev.height + 8);
        m->vtotal = (uint16_t)(dev.height + 28);
        m->clock = (uint32_t)((uint64_t)m->htotal * m->vtotal * 60 / 1000);
    }
    m->vrefresh = 60;
    m->flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    m->type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    snprintf(m->name, sizeof m->name, "%ux%u", dev.width, dev.height);
}

/* ---- buffers and framebuffers ---- */

/* The buffer behind a live handle. */
static struct dumb *dumb_of(uint32_t handle)
{
    /* Handle 0 never matches because the loop does not run at all; orphaned buffers are hidden
       from new requests. */
    for (int i = 0; handle && i < MAX_BUFS; i++)
        if (dev.bufs[i].handle == handle && !dev.bufs[i].orphan)
            return &dev.bufs[i];
    return NULL;
}

/* The memory behind a framebuffer, also after its handle was destroyed. */
static struct dumb *memory_of(uint32_t handle)
{
    for (int i = 0; handle && i < MAX_BUFS; i++)
        if (dev.bufs[i].handle == handle)
            return &dev.bufs[i];
    return NULL;
}

static struct fb *fb_of(uint32_t id)
{
    for (int i = 0; id && i < MAX_FBS; i++)
        if (dev.fbs[i].id == id)
            return &dev.fbs[i];
    return NULL;
}

/* Returns an errno value rather than setting errno; drm_ioctl turns it into -1 and errno. Only bpp
   8, 16, 24 or 32 with no flags is accepted. */
static int create_dumb(struct drm_mode_create_dumb *c)
{
    struct dumb *d = NULL;
    if (!c->width || !c->height || c->width > 8192 || c->height > 8192 ||
        (c->bpp != 8 && c->bpp != 16 && c->bpp != 24 && c->bpp != 32) || c->flags)
        return EINVAL;
    /* Takes the first free slot; when all MAX_BUFS slots are used, creation fails with ENOMEM. */
    for (int i = 0; i < MAX_BUFS && !d; i++)
        if (!dev.bufs[i].handle)
            d = &dev.bufs[i];
    if (!d)
        return ENOMEM;
    /* Rows are padded to 64 bytes, as display engines like them. */
    uint32_t pitch = (c->width * ((c->bpp + 7) / 8) + 63u) & ~63u;
    /* The size is rounded up to whole 4096-byte pages: pitch 448 with 10 rows is 4480 bytes, which
       becomes 8192. */
    uint64_t size = ((uint64_t)pitch * c->height + 4095u) & ~4095ull;
    int fd = memfd_create("boardsim-dumb", MFD_CLOEXEC);
    if (fd < 0)
        return ENOMEM;
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        return ENOMEM;
    }
    /* Uses the real mmap so this private mapping does not pass back through the card's mmap hook. */
    void *mem = real_mmap_fn(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        close(fd);
        return ENOMEM;
    }
    /* Handle 0 means a free slot, so numbering starts at 1 and skips 0 if the counter ever wraps. */
    if (!dev.next_handle)
        dev.next_handle = 1;
    d->handle = dev.next_handle++;
    d->width = c->width;
    d->height = c->height;
    d->bpp = c->bpp;
    d->pitch = pitch;
    d->size = size;
    d->memfd = fd;
    d->mem = mem;
    c->handle = d->handle;
    c->pitch = pitch;
    c->size = size;
    return 0;
}

/* Releases the mapping and the memfd, then zeroes the slot so its handle becomes 0 and the slot is
   free again. */
static void free_dumb(struct dumb *d)
{
    munmap(d->mem, (size_t)d->size);
    close(d->memfd);
    memset(d, 0, sizeof *d);
}

/* True while any live framebuffer still refers to the handle; this decides between freeing and
   orphaning a buffer. */
static int fb_in_use(uint32_t handle)
{
    for (int i = 0; i < MAX_FBS; i++)
        if (dev.fbs[i].id && dev.fbs[i].handle == handle)
            return 1;
    return 0;
}

/* Accepts 32 bpp at depth 24 or 32, or 16 bpp at depth 16. For example, a 100x10 framebuffer at 32
   bpp needs a pitch of at least 400, and pitch * height must fit within the buffer's size. */
static int add_fb(struct drm_mode_fb_cmd *c)
{
    struct dumb *d = dumb_of(c->handle);
    struct fb *f = NULL;
    if (!d)
        return ENOENT;
    if (!((c->bpp == 32 && (c->depth == 24 || c->depth == 32)) || (c->bpp == 16 && c->depth == 16)))
        return EINVAL;
    if (!c->width || !c->height || c->pitch < c->width * (c->bpp / 8) ||
        (uint64_t)c->pitch * c->height > d->size)
        return EINVAL;
    /* A full framebuffer table gives ENOMEM and leaves fb_id untouched. */
    for (int i = 0; i < MAX_FBS && !f; i++)
        if (!dev.fbs[i].id)
            f = &dev.fbs[i];
    if (!f)
        return ENOMEM;
    if (dev.next_fb < FIRST_FB_ID)
        dev.next_fb = FIRST_FB_ID;
    f->id = dev.next_fb++;
    f->width = c->width;
    f->height = c->height;
    f->pitch = c->pitch;
    f->bpp = c->bpp;
    f->depth = c->depth;
    f->handle = c->handle;
    c->fb_id = f->id;
    return 0;
}

/* ---- pictures ---- */

static void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* Writes a PNG chunk: big-endian length, the type, the data, and a CRC over type and data. It
   returns 1 only if every write completed. */
static int write_chunk(FILE *f, const char *type, const unsigned char *data, uint32_t len)
{
    unsigned char head[8];
    unsigned char tail[4];
    put32(head, len);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, (const Bytef *)type, 4);
    if (len)
        crc = crc32(crc, data, len);
    put32(tail, (uint32_t)crc);
    return fwrite(head, 1, 8, f) == 8 && (len == 0 || fwrite(data, 1, len, f) == len) &&
           fwrite(tail, 1, 4, f) == 4;
}

/* The fastest level: the picture is written in the flipping process, and a
 * mostly black screen packs well at any level. */
static unsigned char *zlib_stream(const unsigned char *raw, size_t n, size_t *out_len)
{
    uLongf len = compressBound((uLong)n);
    unsigned char *out = malloc(len);
    if (!out)
        return NULL;
    if (compress2(out, &len, raw, (uLong)n, Z_BEST_SPEED) != Z_OK) {
        free(out);
        return NULL;
    }
    *out_len = len;
    return out;
}

/* The visible part of fb at the CRTC's position as an RGB PNG. */
static int write_png(const char *path, const struct fb *f)
{
    struct dumb *d = memory_of(f->handle);
    uint32_t w = dev.width, h = dev.height;
    if (!d || f->bpp != 32)
        return -1;
    /* Each PNG row is one filter byte (0, none) plus three bytes per pixel; 1280 pixels take 3841
       bytes. */
    size_t row = 1 + (size_t)w * 3;
    unsigned char *raw = malloc(row * h);
    if (!raw)
        return -1;
    for (uint32_t y = 0; y < h; y++) {
        unsigned char *o = raw + row * y;
        *o++ = 0;
        /* The row starts crtc_y rows down and crtc_x pixels across, so the picture shows only the
           panel-sized part that is on screen. */
        const uint32_t *src = (const uint32_t *)((const char *)d->mem + (size_t)(y + dev.crtc_y) * f->pitch) +
                              dev.crtc_x;
        for (uint32_t x = 0; x < w; x++) {
            /* Bits 16 to 23 become red, bits 8 to 15 green and bits 0 to 7 blue; the top byte is
               dropped. */
            uint32_t v = src[x];
            *o++ = (unsigned char)(v >> 16);
            *o++ = (unsigned char)(v >> 8);
            *o++ = (unsigned char)v;
        }
    }

    size_t zlen = 0;
    unsigned char *z = zlib_stream(raw, row * h, &zlen);
    free(raw);
    if (!z)
        return -1;
    /* The picture is written under a .tmp name and renamed into place, so a reader never sees a
       partly written file; on any failure the temporary file is removed. */
    char tmp[700];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *out = fopen(tmp, "we");
    int ok = out != NULL;
    if (out) {
        static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        unsigned char ihdr[13];
        put32(ihdr, w);
        put32(ihdr + 4, h);
        ihdr[8] = 8;  /* bits per channel */
        ihdr[9] = 2;  /* RGB */
        ihdr[10] = 0;
        ihdr[11] = 0;
        ihdr[12] = 0;
        ok = fwrite(sig, 1, 8, out) == 8 && write_chunk(out, "IHDR", ihdr, 13) &&
             write_chunk(out, "IDAT", z, (uint32_t)zlen) && write_chunk(out, "IEND", NULL, 0);
        ok = (fclose(out) == 0) && ok;
    }
    free(z);
    if (ok && rename(tmp, path) == 0)
        return 0;
    unlink(tmp);
    return -1;
}

/* Something new is on screen: number it, write it, say where it lives. */
static void on_screen(void)
{
    /* Does nothing while the CRTC is off. */
    struct fb *f = fb_of(dev.crtc_fb);
    if (!f)
        return;
    /* memory_of is used because the scanned-out buffer may already be an orphan whose handle was
       destroyed. */
    struct dumb *d = memory_of(f->handle);
    if (dev.scanout[0] && d) {
        char tmp[600], line[160];
        /* Each process writes its own temporary file and renames it over the shared record, so the
           record holds one whole line from the most recent process to show something. */
        snprintf(tmp, sizeof tmp, "%s.%d", dev.scanout, (int)getpid());
        /* The line holds pid, memfd, panel width and height, the framebuffer pitch, and the
           viewport's x and y. */
        int n = snprintf(line, sizeof line, "%d %d %u %u %u %u %u\n", (int)getpid(), d->memfd, dev.width,
                         dev.height, f->pitch, dev.crtc_x, dev.crtc_y);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            int ok = write(fd, line, (size_t)n) == n;
            close(fd);
            if (!ok || rename(tmp, dev.scanout) != 0)
                unlink(tmp);
        }
    }
    if (dev.screen_dir[0]) {
        char path[600];
        /* A frame number is drawn only when a screen directory is set; frame 7, for example,
           becomes 0007.png. */
        uint32_t nth = next_frame();
        snprintf(path, sizeof path, "%s/%04u.png", dev.screen_dir, nth);
        trace("frame %s fb=%u %s", path, f->id, write_png(path, f) == 0 ? "ok" : "ERR");
    }
}

/* ---- requests ---- */

/* Fills an id array the kernel's way: only when the caller made room. */
static int put_ids(uint64_t ptr, uint32_t room, const uint32_t *ids, uint32_t count)
{
    /* Always reports success. When the caller's room is smaller than the count, nothing is
       written; the caller learns the count and can ask again with a bigger array. */
    if (count && room >= count && ptr) {
        memcpy((void *)(uintptr_t)ptr, ids, count * sizeof *ids);
    }
    return 0;
}

/* Copies at most *len bytes with no terminating NUL, then always reports the full length, so a
   caller can first ask with length 0 and then ask again. */
static int copy_out_str(char *dst, __kernel_size_t *len, const char *src)
{
    size_t n = strlen(src);
    if (dst && *len)
        memcpy(dst, src, n < *len ? n : *len);
    *len = n;
    return 0;
}

/* ids must have room for MAX_FBS entries; the result is the number of live framebuffers. */
static int count_fbs(uint32_t *ids)
{
    int n = 0;
    for (int i = 0; i < MAX_FBS; i++)
        if (dev.fbs[i].id)
            ids[n++] = dev.fbs[i].id;
    return n;
}

/* Framebuffer 0 with no mode switches the CRTC off. Otherwise every check runs before any state
   changes, so a rejected request leaves the screen as it was. */
static int set_crtc(struct drm_mode_crtc *c)
{
    if (c->crtc_id != CRTC_ID)
        return ENOENT;
    if (c->fb_id == 0 && !c->mode_valid) {
        dev.crtc_fb = 0;
        dev.mode_valid = 0;
        return 0;
    }
    /* An fb_id of all ones means keep the current framebuffer, which is only possible while one is
       shown. */
    if (c->fb_id == (uint32_t)-1) {
        /* keep the current framebuffer */
        if (!dev.crtc_fb)
            return EINVAL;
        c->fb_id = dev.crtc_fb;
    }
    struct fb *f = fb_of(c->fb_id);
    if (!f)
        return ENOENT;
    if (!c->mode_valid || c->mode.hdisplay != dev.width || c->mode.vdisplay != dev.height)
        return EINVAL;
    if (c->count_connectors != 1 || !c->set_connectors_ptr)
        return EINVAL;
    uint32_t conn;
    /* Reads exactly one connector id from the caller's array; only the one panel connector is
       accepted. */
    memcpy(&conn, (const void *)(uintptr_t)c->set_connectors_ptr, sizeof conn);
    if (conn != CONNECTOR_ID)
        return ENOENT;
    /* The viewport must fit within the framebuffer: on a 1920x1080 framebuffer with a 1280x720
       panel, x = 700 reaches 1980 and fails with ENOSPC. */
    if ((uint64_t)c->x + dev.width > f->width || (uint64_t)c->y + dev.height > f->height)
        return ENOSPC;
    dev.crtc_fb = f->id;
    dev.crtc_x = c->x;
    dev.crtc_y = c->y;
    dev.mode_valid = 1;
    on_screen();
    return 0;
}

/* Swaps the shown framebuffer while keeping the CRTC's position; async flips and any flags beyond
   EVENT and ASYNC fail with EINVAL. */
static int page_flip(int fd, struct drm_mode_crtc_page_flip *p)
{
    struct file *file = file_of(fd);
    if (p->crtc_id != CRTC_ID)
        return ENOENT;
    if (p->flags & ~(uint32_t)(DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_PAGE_FLIP_ASYNC))
        return EINVAL;
    if (p->flags & DRM_MODE_PAGE_FLIP_ASYNC)
        return EINVAL; /* no async flips on this panel */
    if (!dev.mode_valid || !dev.crtc_fb)
        return EINVAL;
    struct fb *f = fb_of(p->fb_id);
    if (!f)
        return ENOENT;
    /* The new framebuffer must cover the panel at the current viewport, as in set_crtc. */
    if ((uint64_t)dev.crtc_x + dev.width > f->width || (uint64_t)dev.crtc_y + dev.height > f->height)
        return ENOSPC;
    struct drm_event_vblank ev;
    if (p->flags & DRM_MODE_PAGE_FLIP_EVENT) {
        /* Room for the event is checked before the screen changes, so an ENOMEM leaves the old
           picture shown. With 32-byte events, 128 can wait unread. */
        int queued = 0;
        /* FIONREAD goes to the next ioctl in link order, so the query reaches the pipe itself and
           not this card's handler. */
        if (!file || real_ioctl_fn(fd, FIONREAD, &queued) != 0)
            return EINVAL;
        if (queued + (int)sizeof ev > EVENT_SPACE)
            return ENOMEM;
    }
    dev.crtc_fb = f->id;
    dev.vblank_seq++;
    on_screen();
    if (p->flags & DRM_MODE_PAGE_FLIP_EVENT) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        memset(&ev, 0, sizeof ev);
        ev.base.type = DRM_EVENT_FLIP_COMPLETE;
        ev.base.length = sizeof ev;
        ev.user_data = p->user_data;
        ev.tv_sec = (uint32_t)ts.tv_sec;
        ev.tv_usec = (uint32_t)(ts.tv_nsec / 1000);
        ev.sequence = dev.vblank_seq;
        ev.crtc_id = CRTC_ID;
        /* The event carries the caller's user_data and the new flip count. */
        if (write(file->wfd, &ev, sizeof ev) != (ssize_t)sizeof ev)
            return ENOMEM;
    }
    return 0;
}

/* Handles one request and returns 0 or an errno value; *name is set to the word used in the trace
   line. */
static int do_ioctl(int fd, unsigned long req, void *arg, const char **name)
{
    switch (req) {
    case DRM_IOCTL_VERSION: {
        struct drm_version *v = arg;
        *name = "version";
        v->version_major = 1;
        v->version_minor = 0;
        v->version_patchlevel = 0;
        copy_out_str(v->name, &v->name_len, "boardsim");
        copy_out_str(v->date, &v->date_len, "20260101");
        copy_out_str(v->desc, &v->desc_len, "virtual board display");
        return 0;
    }
    case DRM_IOCTL_SET_VERSION: {
        struct drm_set_version *v = arg;
        *name = "set_version";
        /* A requested major of -1 only asks for the version; any other request must be major 1
           with minor at most 4. */
        if (v->drm_di_major != -1 && (v->drm_di_major != 1 || v->drm_di_minor > 4))
            return EINVAL;
        v->drm_di_major = 1;
        v->drm_di_minor = 4;
        v->drm_dd_major = 1;
        v->drm_dd_minor = 0;
        return 0;
    }
    case DRM_IOCTL_GET_UNIQUE: {
        /* The board's bus id is the node's path: libdrm's open by bus id
         * (modetest -D /dev/dri/card0) finds the card by it. */
        struct drm_unique *u = arg;
        *name = "get_unique";
        return copy_out_str(u->unique, &u->unique_len, "/dev/dri/card0");
    }
    case DRM_IOCTL_GET_CAP: {
        struct drm_get_cap *c = arg;
        *name = "get_cap";
        /* Capabilities not listed here fail with EINVAL, as an unknown capability would. */
        switch (c->capability) {
        case DRM_CAP_DUMB_BUFFER: c->value = 1; return 0;
        case DRM_CAP_DUMB_PREFERRED_DEPTH: c->value = 24; return 0;
        case DRM_CAP_DUMB_PREFER_SHADOW: c->value = 0; return 0;
        case DRM_CAP_TIMESTAMP_MONOTONIC: c->value = 1; return 0;
        case DRM_CAP_ASYNC_PAGE_FLIP: c->value = 0; return 0;
        case DRM_CAP_CRTC_IN_VBLANK_EVENT: c->value = 1; return 0;
        case DRM_CAP_ADDFB2_MODIFIERS: c->value = 0; return 0;
        default: return EINVAL;
        }
    }
    case DRM_IOCTL_SET_CLIENT_CAP: {
        struct drm_set_client_cap *c = arg;
        *name = "set_client_cap";
        /* Only universal planes with a value of 0 or 1 is accepted, although the plane list
           reported below is empty. */
        return c->capability == DRM_CLIENT_CAP_UNIVERSAL_PLANES && c->value <= 1 ? 0 : EOPNOTSUPP;
    }
    /* Master requests always succeed and are the only ones allowed without an argument. */
    case DRM_IOCTL_SET_MASTER:
    case DRM_IOCTL_DROP_MASTER:
        *name = "master";
        return 0;
    case DRM_IOCTL_MODE_GETRESOURCES: {
        struct drm_mode_card_res *r = arg;
        /* Uses the two-call pattern: arrays are filled only when the caller left room, and the
           counts are always overwritten with the real numbers. */
        uint32_t fbs[MAX_FBS], crtc = CRTC_ID, conn = CONNECTOR_ID, enc = ENCODER_ID;
        uint32_t nfb = (uint32_t)count_fbs(fbs);
        *name = "getresources";
        put_ids(r->fb_id_ptr, r->count_fbs, fbs, nfb);
        put_ids(r->crtc_id_ptr, r->count_crtcs, &crtc, 1);
        put_ids(r->connector_id_ptr, r->count_connectors, &conn, 1);
        put_ids(r->encoder_id_ptr, r->count_encoders, &enc, 1);
        r->count_fbs = nfb;
        r->count_crtcs = 1;
        r->count_connectors = 1;
        r->count_encoders = 1;
        r->min_width = 1;
        r->min_height = 1;
        r->max_width = 8192;
        r->max_height = 8192;
        return 0;
    }
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        struct drm_mode_get_connector *c = arg;
        uint32_t enc = ENCODER_ID;
        *name = "getconnector";
        if (c->connector_id != CONNECTOR_ID)
            return ENOENT;
        /* The single mode is written only if the caller left room for at least one; count_modes
           then reports 1 either way. */
        if (c->count_modes >= 1 && c->modes_ptr) {
            struct drm_mode_modeinfo m;
            panel_mode(&m);
            memcpy((void *)(uintptr_t)c->modes_ptr, &m, sizeof m);
        }
        put_ids(c->encoders_ptr, c->count_encoders, &enc, 1);
        c->count_modes = 1;
        c->count_encoders = 1;
        c->count_props = 0;
        c->encoder_id = ENCODER_ID;
        c->connector_type = DRM_MODE_CONNECTOR_LVDS;
        c->connector_type_id = 1;
        c->connection = 1; /* connected */
        /* 1280 pixels, for example, give 1280*254/1000 = 325 mm. */
        c->mm_width = dev.width * 254 / 1000;   /* 0.254 mm pixels */
        c->mm_height = dev.height * 254 / 1000;
        c->subpixel = 1; /* unknown */
        return 0;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
        struct drm_mode_get_encoder *e = arg;
        *name = "getencoder";
        if (e->encoder_id != ENCODER_ID)
            return ENOENT;
        e->encoder_type = DRM_MODE_ENCODER_LVDS;
        e->crtc_id = CRTC_ID;
        e->possible_crtcs = 1;
        e->possible_clones = 0;
        return 0;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        struct drm_mode_crtc *c = arg;
        *name = "getcrtc";
        if (c->crtc_id != CRTC_ID)
            return ENOENT;
        c->fb_id = dev.crtc_fb;
        c->x = dev.crtc_x;
        c->y = dev.crtc_y;
        c->gamma_size = 0;
        c->mode_valid = (uint32_t)dev.mode_valid;
        /* A mode is reported only while the CRTC is on; otherwise the mode is zeroed. */
        if (dev.mode_valid)
            panel_mode(&c->mode);
        else
            memset(&c->mode, 0, sizeof c->mode);
        return 0;
    }
    case DRM_IOCTL_MODE_SETCRTC:
        *name = "setcrtc";
        return set_crtc(arg);
    case DRM_IOCTL_MODE_CREATE_DUMB:
        *name = "create_dumb";
        return create_dumb(arg);
    case DRM_IOCTL_MODE_MAP_DUMB: {
        struct drm_mode_map_dumb *m = arg;
        *name = "map_dumb";
        /* Orphaned handles cannot be mapped again; for a live handle the offset follows the
           MAP_STEP rule. */
        if (!dumb_of(m->handle))
            return ENOENT;
        m->offset = (uint64_t)m->handle * MAP_STEP;
        return 0;
    }
    case DRM_IOCTL_MODE_DESTROY_DUMB: {
        struct drm_mode_destroy_dumb *m = arg;
        struct dumb *d = dumb_of(m->handle);
        *name = "destroy_dumb";
        if (!d)
            return ENOENT;
        /* A buffer still used by a framebuffer loses its handle but keeps its memory until RMFB
           removes its last framebuffer. */
        if (fb_in_use(d->handle))
            d->orphan = 1; /* freed with its last framebuffer */
        else
            free_dumb(d);
        return 0;
    }
    case DRM_IOCTL_MODE_ADDFB:
        *name = "addfb";
        return add_fb(arg);
    case DRM_IOCTL_MODE_ADDFB2: {
        /* one plane of 32-bit RGB: what dumb-buffer programs use */
        struct drm_mode_fb_cmd2 *c2 = arg;
        struct drm_mode_fb_cmd c;
        int err;
        *name = "addfb2";
        /* Only a single plane at offset 0 in XRGB8888 or ARGB8888 is accepted, translated to a 32
           bpp ADDFB at depth 24 or 32 respectively. */
        if ((c2->pixel_format != DRM_FORMAT_XRGB8888 && c2->pixel_format != DRM_FORMAT_ARGB8888) ||
            c2->flags || c2->offsets[0] || c2->handles[1])
            return EINVAL;
        /* Zeroing c means fb_id is returned as 0 when add_fb fails. */
        memset(&c, 0, sizeof c);
        c.width = c2->width;
        c.height = c2->height;
        c.pitch = c2->pitches[0];
        c.bpp = 32;
        c.depth = c2->pixel_format == DRM_FORMAT_XRGB8888 ? 24 : 32;
        c.handle = c2->handles[0];
        err = add_fb(&c);
        c2->fb_id = c.fb_id;
        return err;
    }
    case DRM_IOCTL_MODE_RMFB: {
        /* The argument is just the framebuffer id. */
        uint32_t id = *(unsigned int *)arg;
        struct fb *f = fb_of(id);
        *name = "rmfb";
        if (!f)
            return ENOENT;
        if (dev.crtc_fb == id) {
            /* removing the scanned-out framebuffer switches the CRTC off */
            dev.crtc_fb = 0;
            dev.mode_valid = 0;
        }
        uint32_t handle = f->handle;
        memset(f, 0, sizeof *f);
        /* If the handle was already destroyed and this was its last framebuffer, the memory is
           freed now. */
        struct dumb *d = memory_of(handle);
        if (d && d->orphan && !fb_in_use(handle))
            free_dumb(d);
        return 0;
    }
    case DRM_IOCTL_MODE_GETFB: {
        struct drm_mode_fb_cmd *c = arg;
        struct fb *f = fb_of(c->fb_id);
        *name = "getfb";
        if (!f)
            return ENOENT;
        c->width = f->width;
        c->height = f->height;
        c->pitch = f->pitch;
        c->bpp = f->bpp;
        c->depth = f->depth;
        c->handle = f->handle;
        return 0;
    }
    case DRM_IOCTL_MODE_PAGE_FLIP:
        *name = "page_flip";
        return page_flip(fd, arg);
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        struct drm_mode_get_plane_res *p = arg;
        *name = "getplaneresources";
        p->count_planes = 0;
        return 0;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        struct drm_mode_obj_get_properties *p = arg;
        *name = "getproperties";
        p->count_props = 0;
        return 0;
    }
    case DRM_IOCTL_WAIT_VBLANK: {
        union drm_wait_vblank *v = arg;
        struct timeval tv;
        *name = "wait_vblank";
        /* Returns at once, giving the current flip count and wall-clock time; the request's fields
           are ignored. */
        gettimeofday(&tv, NULL);
        v->reply.sequence = dev.vblank_seq;
        v->reply.tval_sec = tv.tv_sec;
        v->reply.tval_usec = tv.tv_usec;
        return 0;
    }
    default:
        *name = "ioctl";
        return EINVAL;
    }
}

/* The hook through which every card request passes: a NULL argument gives EFAULT except for the
   master requests, each request is traced, and an error is returned as -1 with errno set. */
static int drm_ioctl(int fd, unsigned long req, void *arg)
{
    const char *name = "ioctl";
    int err;
    resolve();
    err = arg || req == DRM_IOCTL_SET_MASTER || req == DRM_IOCTL_DROP_MASTER ? do_ioctl(fd, req, arg, &name)
                                                                            : EFAULT;
    trace("%s 0x%lx %s", name, req, res_name(err));
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

/* ---- mapping a dumb buffer through the card ---- */

static void *map_card(void *addr, size_t len, int prot, int flags, int fd, uint64_t off)
{
    /* The offset selects the buffer whose handle times MAP_STEP equals it; that buffer's memfd is
       then mapped from its start. */
    for (int i = 0; i < MAX_BUFS; i++) {
        struct dumb *d = &dev.bufs[i];
        if (d->handle && (uint64_t)d->handle * MAP_STEP == off) {
            /* A length beyond the buffer's page-rounded size fails with EINVAL. */
            if (len > d->size) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            return real_mmap_fn(addr, len, prot, flags, d->memfd, 0);
        }
    }
    (void)fd;
    errno = EINVAL;
    return MAP_FAILED;
}

/* Both mmap entry points send card descriptors to map_card and pass every other descriptor through
   unchanged. */
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    resolve();
    if (is_drm_fd(fd))
        return map_card(addr, len, prot, flags, fd, (uint64_t)off);
    return real_mmap_fn(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    resolve();
    if (is_drm_fd(fd))
        return map_card(addr, len, prot, flags, fd, (uint64_t)off);
    return real_mmap64_fn(addr, len, prot, flags, fd, off);
}

/* ---- the card in the shim's device table ---- */

static int drm_config_line(const char *key, char *val)
{
    /* Only keys under "display." belong to the card; "display.size" reaches drm_config as "size".
       The return value tells the shim whether the key was taken. */
    if (strncmp(key, "display.", 8) != 0)
        return 0;
    drm_config(key + 8, val);
    return 1;
}

/* The card counts as ready only once a valid size has been configured. */
static int drm_ready(void)
{
    return dev.configured;
}

static int drm_claims(int dirfd, const char *path, int flags, unsigned *data)
{
    (void)flags;
    (void)data;
    return drm_is_node(dirfd, path);
}

static int drm_open_card(int dirfd, const char *path, int flags, mode_t mode, unsigned data)
{
    (void)dirfd;
    (void)path;
    (void)mode;
    (void)data;
    return drm_open(flags);
}

/* Describes the node as 226:0 with mode 0660, the same numbers drm_is_node checks for. */
static void drm_node(mode_t *mode, dev_t *rdev)
{
    *mode = S_IFCHR | 0660;
    *rdev = makedev(DRM_MAJOR, 0);
}

/* The card's entry in the shim's device table; the shim calls these hooks for configuration, path
   claims, opens, ioctls, node creation and closes. */
const struct shim_device shim_drm = {
    .name = "drm",
    .config = drm_config_line,
    .ready = drm_ready,
    .claims = drm_claims,
    .open = drm_open_card,
    .ioctl = drm_ioctl,
    .node = drm_node,
    .closed = drm_close,
};
