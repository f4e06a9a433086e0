/* The eMMC's volatile write cache, for the virtual board's power cuts.
 *
 *   emmccache [--cache BYTES] [--cut-fifo PATH --resume-fifo PATH] [--log PATH]
 *             DIR MOUNTPOINT NAME...
 *
 * Serves DIR/NAME (the eMMC images) as files of a FUSE filesystem at
 * MOUNTPOINT; the board's loop devices sit on those files.  A write that
 * reaches us waits in the cache (4 KiB units) until a flush (the loop driver
 * passes a flush of its block device on as fsync of its backing file); then
 * every unit in the cache goes to the images, as a FLUSH CACHE of a real eMMC
 * empties the whole device's cache.  A full cache writes back its oldest
 * units.  What the kernel held in its own page cache at a cut never reaches
 * us, so it is lost as it would be on the unit.
 *
 * Commands, one per write to MOUNTPOINT/.control:
 *   cut KEEP SEED  the power goes: KEEP % of the cached units (drawn by SEED)
 *                  reach the flash, the rest is lost; every file opened
 *                  before is dead from now on (its writes and flushes are
 *                  taken and dropped: they come from the old boot's kernel)
 *   arm N          the write that passes N more bytes written keeps its first
 *                  bytes and stops there: one byte goes to the cut FIFO, and
 *                  the write (with the whole filesystem) waits until the board
 *                  has killed the unit and writes "KEEP SEED" to the resume
 *                  FIFO; then the power goes as with "cut KEEP SEED".  The
 *                  writer never sees its write end before the unit is dead.
 *   boot K         a boot starts (logged with the bytes written before); an
 *                  armed cut is disarmed, one reached is completed
 * Reading .control gives the counters.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../fusemount.h"

#define UNIT 4096u
#define MAX_IMAGES 8
#define CONTROL "/.control"

struct image {
    const char* name;
    int fd;
    uint64_t size;
};

/* One cached unit.  Units live in a hash table (by image and index) and in a
 * FIFO list in the order they were first written. */
struct unit {
    int image;
    uint64_t index;
    struct unit* hnext;
    struct unit* next;
    uint8_t data[UNIT];
};

static struct {
    struct image images[MAX_IMAGES];
    int nimages;
    uint64_t capacity;        /* bytes the cache holds before writing back */
    const char* cut_fifo;
    int resume_fd;
    FILE* log;

    struct unit** table;
    size_t buckets;
    struct unit* head;        /* oldest */
    struct unit* tail;
    uint64_t cached;          /* units */

    uint64_t generation;      /* files opened in an earlier power-on are dead */
    int armed;
    uint64_t arm_left;

    /* counters */
    uint64_t written, flushes, committed, dropped, dead_writes, cuts;
} c;

static void logf_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void logf_(const char* fmt, ...)
{
    if (!c.log)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(c.log, fmt, ap);
    va_end(ap);
    fputc('\n', c.log);
    fflush(c.log);
}

static int image_of(const char* path)
{
    if (path[0] != '/')
        return -1;
    for (int i = 0; i < c.nimages; i++)
        if (strcmp(path + 1, c.images[i].name) == 0)
            return i;
    return -1;
}

static size_t bucket(int image, uint64_t index)
{
    return (size_t)((index * 0x9E3779B97F4A7C15ull) ^ (uint64_t)image) % c.buckets;
}

static struct unit* find(int image, uint64_t index)
{
    for (struct unit* u = c.table[bucket(image, index)]; u; u = u->hnext)
        if (u->image == image && u->index == index)
            return u;
    return NULL;
}

static void unlink_hash(struct unit* u)
{
    struct unit** p = &c.table[bucket(u->image, u->index)];
    while (*p != u)
        p = &(*p)->hnext;
    *p = u->hnext;
}

static uint64_t unit_len(const struct unit* u)
{
    uint64_t off = u->index * UNIT;
    uint64_t size = c.images[u->image].size;
    return size - off < UNIT ? size - off : UNIT;
}

/* To the image.  A failure here is the host's, not the unit's: say it. */
static int store(const struct unit* u)
{
    uint64_t len = unit_len(u);
    ssize_t n = pwrite(c.images[u->image].fd, u->data, len, (off_t)(u->index * UNIT));
    if (n != (ssize_t)len) {
        logf_("write-back of %s unit %" PRIu64 " failed: %s", c.images[u->image].name, u->index,
              n < 0 ? strerror(errno) : "short write");
        return -EIO;
    }
    return 0;
}

/* Takes the oldest unit off the cache; the caller stores or drops it. */
static struct unit* pop_oldest(void)
{
    struct unit* u = c.head;
    if (!u)
        return NULL;
    c.head = u->next;
    if (!c.head)
        c.tail = NULL;
    unlink_hash(u);
    c.cached--;
    return u;
}

static int commit_all(void)
{
    int rc = 0;
    struct unit* u;
    while ((u = pop_oldest())) {
        if (store(u) != 0)
            rc = -EIO;
        c.committed++;
        free(u);
    }
    return rc;
}

/* The unit holding `index` of `image`, cached (from the image on first use). */
static struct unit* cached_unit(int image, uint64_t index, int* err)
{
    struct unit* u = find(image, index);
    if (u)
        return u;
    while (c.cached > 0 && (c.cached + 1) * UNIT > c.capacity) {
        struct unit* old = pop_oldest();
        *err = store(old);
        c.committed++;
        free(old);
        if (*err)
            return NULL;
    }
    u = calloc(1, sizeof *u);
    if (!u) {
        *err = -ENOMEM;
        return NULL;
    }
    u->image = image;
    u->index = index;
    uint64_t len = unit_len(u);
    ssize_t n = pread(c.images[image].fd, u->data, len, (off_t)(index * UNIT));
    if (n < 0) {
        *err = -errno;
        free(u);
        return NULL;
    }
    size_t b = bucket(image, index);
    u->hnext = c.table[b];
    c.table[b] = u;
    if (c.tail)
        c.tail->next = u;
    else
        c.head = u;
    c.tail = u;
    c.cached++;
    return u;
}

static uint64_t xorshift(uint64_t* s)
{
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *s = x;
}

static void power_cut(unsigned keep, uint64_t seed)
{
    uint64_t s = seed * 2654435761u + 0x9E3779B97F4A7C15ull;
    uint64_t kept = 0, lost = 0;
    struct unit* u;
    while ((u = pop_oldest())) {
        if (xorshift(&s) % 100 < keep) {
            store(u);
            kept++;
        } else {
            lost++;
        }
        free(u);
    }
    c.dropped += lost;
    c.cuts++;
    c.generation++;
    c.armed = 0;
    logf_("cut: %" PRIu64 " units in the cache, %" PRIu64 " kept, %" PRIu64 " lost", kept + lost, kept,
          lost);
}

/* The armed cut is reached: the board kills the unit while this write
 * hangs, then says what the cache keeps.  Bounded, so a board that went away
 * cannot hang us: then the cache is lost whole. */
static void trigger_cut(void)
{
    c.armed = 0;
    logf_("armed cut reached after %" PRIu64 " bytes written in all", c.written);
    int fd = c.cut_fifo ? open(c.cut_fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0 || write(fd, "c", 1) != 1)
        logf_("cannot signal the cut on %s: %s", c.cut_fifo ? c.cut_fifo : "(none)", strerror(errno));
    if (fd >= 0)
        close(fd);
    unsigned keep = 0;
    unsigned long long seed = 0;
    char text[64];
    size_t have = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd p = {c.resume_fd, POLLIN, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 10000 - (long)((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (c.resume_fd < 0 || left <= 0 || poll(&p, 1, (int)left) <= 0) {
            logf_("no word from the board within 10 s of the cut: the cache is lost");
            break;
        }
        ssize_t n = read(c.resume_fd, text + have, sizeof text - 1 - have);
        if (n <= 0)
            continue;
        have += (size_t)n;
        text[have] = '\0';
        if (strchr(text, '\n') || have == sizeof text - 1) {
            if (sscanf(text, "%u %llu", &keep, &seed) != 2 || keep > 100)
                keep = 0;
            break;
        }
    }
    power_cut(keep, seed);
}

static int control(const char* cmd)
{
    unsigned keep;
    unsigned long long n;
    if (sscanf(cmd, "cut %u %llu", &keep, &n) == 2 && keep <= 100) {
        power_cut(keep, n);
        return 0;
    }
    if (sscanf(cmd, "arm %llu", &n) == 1) {
        c.armed = 1;
        c.arm_left = n;
        logf_("armed: cut after %llu more bytes", n);
        if (n == 0)
            trigger_cut();
        return 0;
    }
    if (sscanf(cmd, "boot %llu", &n) == 1) {
        logf_("boot %llu: %" PRIu64 " bytes written, %" PRIu64 " flushes before it", n, c.written, c.flushes);
        c.armed = 0;
        return 0;
    }
    logf_("unknown command '%.64s'", cmd);
    return -EINVAL;
}

/* ------------------------------------------------------------ filesystem */

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, "/") == 0)
        return fusemount_attr(st, S_IFDIR | 0755, 0);
    if (strcmp(path, CONTROL) == 0)
        return fusemount_attr(st, S_IFREG | 0600, 0);
    int i = image_of(path);
    if (i < 0)
        return -ENOENT;
    fusemount_attr(st, S_IFREG | 0600, (off_t)c.images[i].size);
    st->st_blksize = UNIT;
    return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags)
{
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, CONTROL + 1, NULL, 0, 0);
    for (int i = 0; i < c.nimages; i++)
        fill(buf, c.images[i].name, NULL, 0, 0);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi)
{
    int control_file = strcmp(path, CONTROL) == 0;
    if (!control_file && image_of(path) < 0)
        return -ENOENT;
    if (!control_file && (fi->flags & O_TRUNC))
        return -EPERM;
    /* No page cache of ours: a cut changes the images under it. */
    fi->direct_io = 1;
    fi->fh = c.generation;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, CONTROL) == 0) {
        char text[512];
        int len = snprintf(text, sizeof text,
                           "generation %" PRIu64 "\ncached %" PRIu64 "\nwritten %" PRIu64 "\nflushes %" PRIu64
                           "\ncommitted %" PRIu64 "\ndropped %" PRIu64 "\ndead_writes %" PRIu64 "\ncuts %" PRIu64
                           "\n",
                           c.generation, c.cached, c.written, c.flushes, c.committed, c.dropped,
                           c.dead_writes, c.cuts);
        if (off < 0 || off >= len)
            return 0;
        size_t n = (size_t)(len - off) < size ? (size_t)(len - off) : size;
        memcpy(buf, text + off, n);
        return (int)n;
    }
    int i = image_of(path);
    if (i < 0)
        return -ENOENT;
    uint64_t isize = c.images[i].size;
    if (off < 0)
        return -EINVAL;
    if ((uint64_t)off >= isize)
        return 0;
    if (size > isize - (uint64_t)off)
        size = (size_t)(isize - (uint64_t)off);
    size_t done = 0;
    while (done < size) {
        uint64_t pos = (uint64_t)off + done;
        uint64_t index = pos / UNIT;
        size_t in = (size_t)(pos % UNIT);
        size_t n = UNIT - in < size - done ? UNIT - in : size - done;
        struct unit* u = find(i, index);
        if (u) {
            memcpy(buf + done, u->data + in, n);
        } else {
            ssize_t r = pread(c.images[i].fd, buf + done, n, (off_t)pos);
            if (r < 0)
                return done ? (int)done : -errno;
            if ((size_t)r < n)
                memset(buf + done + r, 0, n - (size_t)r);
        }
        done += n;
    }
    return (int)done;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    if (strcmp(path, CONTROL) == 0) {
        char cmd[128];
        size_t n = size < sizeof cmd - 1 ? size : sizeof cmd - 1;
        memcpy(cmd, buf, n);
        cmd[n] = '\0';
        int rc = control(cmd);
        return rc ? rc : (int)size;
    }
    int i = image_of(path);
    if (i < 0)
        return -ENOENT;
    if (off < 0 || (uint64_t)off >= c.images[i].size)
        return off < 0 ? -EINVAL : -ENOSPC;
    if (size > c.images[i].size - (uint64_t)off)
        size = (size_t)(c.images[i].size - (uint64_t)off);
    if (fi->fh != c.generation) {
        c.dead_writes++;
        return (int)size;
    }
    size_t take = size;
    int cut_here = 0;
    if (c.armed && c.arm_left <= size) {
        take = (size_t)c.arm_left;
        cut_here = 1;
    }

    size_t done = 0;
    while (done < take) {
        uint64_t pos = (uint64_t)off + done;
        size_t in = (size_t)(pos % UNIT);
        size_t n = UNIT - in < take - done ? UNIT - in : take - done;
        int err = 0;
        struct unit* u = cached_unit(i, pos / UNIT, &err);
        if (!u)
            return done ? (int)done : err;
        memcpy(u->data + in, buf + done, n);
        done += n;
    }
    c.written += take;
    if (c.armed)
        c.arm_left -= take;
    if (cut_here)
        trigger_cut();
    return (int)size;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)datasync;
    if (strcmp(path, CONTROL) == 0)
        return 0;
    if (fi->fh != c.generation)
        return 0;
    c.flushes++;
    return commit_all();
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)fi;
    int i = image_of(path);
    if (strcmp(path, CONTROL) == 0 || (i >= 0 && (uint64_t)size == c.images[i].size))
        return 0;
    return i < 0 ? -ENOENT : -EPERM;
}

static void fs_destroy(void* data)
{
    (void)data;
    /* Unmounted at the end of a run: the power stays on, the cache drains. */
    commit_all();
    logf_("unmounted: %" PRIu64 " bytes written, %" PRIu64 " flushes, %" PRIu64 " units lost in %" PRIu64
          " cuts",
          c.written, c.flushes, c.dropped, c.cuts);
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .destroy = fs_destroy,
};

static void usage(void)
{
    fprintf(stderr, "usage: emmccache [--cache BYTES] [--cut-fifo PATH --resume-fifo PATH] [--log PATH] "
                    "DIR MOUNTPOINT NAME...\n");
    exit(2);
}

int main(int argc, char** argv)
{
    c.capacity = 4u << 20;
    c.resume_fd = -1;
    int a = 1;
    for (; a < argc && strncmp(argv[a], "--", 2) == 0; a += 2) {
        if (a + 1 >= argc)
            usage();
        if (strcmp(argv[a], "--cache") == 0) {
            char* end;
            c.capacity = strtoull(argv[a + 1], &end, 0);
            if (*end || c.capacity < UNIT)
                usage();
        } else if (strcmp(argv[a], "--cut-fifo") == 0) {
            c.cut_fifo = argv[a + 1];
        } else if (strcmp(argv[a], "--resume-fifo") == 0) {
            /* Held open for reading and writing: never an end of file. */
            c.resume_fd = open(argv[a + 1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (c.resume_fd < 0) {
                fprintf(stderr, "emmccache: %s: %s\n", argv[a + 1], strerror(errno));
                return 1;
            }
        } else if (strcmp(argv[a], "--log") == 0) {
            c.log = fopen(argv[a + 1], "ae");
            if (!c.log) {
                fprintf(stderr, "emmccache: %s: %s\n", argv[a + 1], strerror(errno));
                return 1;
            }
        } else {
            usage();
        }
    }
    if (argc - a < 3 || argc - a - 2 > MAX_IMAGES)
        usage();
    const char* dir = argv[a];
    const char* mountpoint = argv[a + 1];
    for (int k = a + 2; k < argc; k++) {
        struct image* im = &c.images[c.nimages++];
        char path[4096];
        if (strchr(argv[k], '/') || snprintf(path, sizeof path, "%s/%s", dir, argv[k]) >= (int)sizeof path)
            usage();
        im->name = argv[k];
        im->fd = open(path, O_RDWR | O_CLOEXEC);
        struct stat st;
        if (im->fd < 0 || fstat(im->fd, &st) != 0) {
            fprintf(stderr, "emmccache: %s: %s\n", path, strerror(errno));
            return 1;
        }
        im->size = (uint64_t)st.st_size;
    }
    c.buckets = 4096;
    c.table = calloc(c.buckets, sizeof *c.table);
    if (!c.table)
        return 1;

    struct fuse* f = fusemount_start(argv[0], "fsname=emmccache,subtype=emmccache", &ops, mountpoint);
    if (!f)
        return 1;
    logf_("mounted %s: %d images, cache %" PRIu64 " bytes", mountpoint, c.nimages, c.capacity);
    /* One thread: the cache and the counters need no locks. */
    int rc = fuse_loop(f);
    fuse_unmount(f);
    fuse_destroy(f);
    return rc ? 1 : 0;
}
