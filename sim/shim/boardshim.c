/*
 * Board shim, preloaded into every program that runs on the virtual board.
 *
 * This part interposes libc: it reads the board configuration, recognises
 * opens of the emulated devices (the `shim_devices` table, one file each),
 * remembers which device each descriptor belongs to (across dup, fcntl and
 * exec), and hands the calls on those descriptors to the device.  Calls on
 * any other descriptor go straight to libc.
 *
 * The board configuration is read from BOARD_CONF; without it the shim does
 * nothing, so it is harmless in any program.
 */
#include "shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

static const struct shim_device *const shim_devices[] = {
    &shim_mtd,
    &shim_force_ro,
    &shim_drm,
};
#define N_DEVICES (sizeof shim_devices / sizeof shim_devices[0])

static int device_on_board[N_DEVICES];
static int any_device;

/* Per descriptor: 1 + index into shim_devices (0: not ours), and the
 * device's own data for it. */
static unsigned char fd_dev[SHIM_MAX_FDS];
static unsigned char fd_mode[SHIM_MAX_FDS];
static unsigned fd_data[SHIM_MAX_FDS];
static pthread_once_t init_once = PTHREAD_ONCE_INIT;

int (*real_open)(const char *, int, ...);
int (*real_openat)(int, const char *, int, ...);
int (*real_close)(int);
ssize_t (*real_read)(int, void *, size_t);
ssize_t (*real_write)(int, const void *, size_t);
ssize_t (*real_pread)(int, void *, size_t, off64_t);
ssize_t (*real_pwrite)(int, const void *, size_t, off64_t);
off64_t (*real_lseek)(int, off64_t, int);
int (*real_ioctl)(int, unsigned long, ...);
int (*real_fcntl)(int, int, ...);
int (*real_fstat)(int, struct stat *);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static FILE *(*real_fopen)(const char *, const char *);

struct shared_counters *shim_counters;
/* sleep() never sleeps longer than this (-1: no cap). */
static long sleep_max = -1;
/* sleep() of this many seconds or more returns at once (0: none). */
static long sleep_cut_from;
/* Every sleep() asked for is recorded here, cut or not. */
static char sleep_trace[512];

#define RESOLVE(var, name) \
    do { *(void **)(&var) = dlsym(RTLD_NEXT, name); } while (0)

static void resolve_all(void)
{
    RESOLVE(real_open, "open64");
    RESOLVE(real_openat, "openat64");
    RESOLVE(real_close, "close");
    RESOLVE(real_read, "read");
    RESOLVE(real_write, "write");
    RESOLVE(real_pread, "pread64");
    RESOLVE(real_pwrite, "pwrite64");
    RESOLVE(real_lseek, "lseek64");
    RESOLVE(real_ioctl, "ioctl");
    RESOLVE(real_dup, "dup");
    RESOLVE(real_dup2, "dup2");
    RESOLVE(real_dup3, "dup3");
    RESOLVE(real_fcntl, "fcntl64");
    if (!real_fcntl)
        RESOLVE(real_fcntl, "fcntl");
    RESOLVE(real_fopen, "fopen64");
    RESOLVE(real_fstat, "fstat");
}

/* ---- helpers for the devices ---- */

void shim_copy_str(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void shim_power_cut(void)
{
    /* The board's init kills every process of the board when it gets this
     * (stopping them first); until then nothing more may happen here. */
    kill(1, SIGUSR2);
    for (;;)
        pause();
}

unsigned shim_bump(uint32_t *counter)
{
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

static const char *err_name(int err)
{
    switch (err) {
    case 0: return "ok";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    case ENOSPC: return "ENOSPC";
    case EBADF: return "EBADF";
    case EFAULT: return "EFAULT";
    case ENOTTY: return "ENOTTY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "ERR";
    }
}

/* One line per request; opened per record so that programs which close
 * every descriptor cannot leave us writing into a stranger's file. */
void shim_trace(const char *path, const char *kind, uint64_t off, uint64_t len, int err)
{
    char buf[128];
    int n, fd;
    if (!path || !path[0])
        return;
    n = snprintf(buf, sizeof buf, "%s 0x%llx 0x%llx %s\n", kind, (unsigned long long)off,
                 (unsigned long long)len, err_name(err));
    fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (real_write(fd, buf, (size_t)n) < 0) {
        /* nothing sensible to do: the trace is best effort */
    }
    real_close(fd);
}

/* ---- configuration ---- */

static void load_config(void)
{
    FILE *f;
    char line[1200];
    char counters[512] = "";

    resolve_all();
    f = real_fopen ? real_fopen(BOARD_CONF, "re") : NULL;
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        char *key = line, *val = strchr(line, ' ');
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n')
            line[len - 1] = '\0';
        if (!val)
            continue;
        *val++ = '\0';
        if (!strcmp(key, "counters")) {
            shim_copy_str(counters, sizeof counters, val);
            continue;
        }
        if (!strcmp(key, "sleep_max")) {
            sleep_max = strtol(val, NULL, 0);
            continue;
        }
        if (!strcmp(key, "sleep_cut_from")) {
            sleep_cut_from = strtol(val, NULL, 0);
            continue;
        }
        if (!strcmp(key, "sleep_trace")) {
            shim_copy_str(sleep_trace, sizeof sleep_trace, val);
            continue;
        }
        for (size_t i = 0; i < N_DEVICES; i++)
            if (shim_devices[i]->config && shim_devices[i]->config(key, val))
                break;
    }
    fclose(f);

    for (size_t i = 0; i < N_DEVICES; i++) {
        device_on_board[i] = shim_devices[i]->ready && shim_devices[i]->ready();
        any_device |= device_on_board[i];
    }
    if (counters[0]) {
        int fd = real_open(counters, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void *p = mmap(NULL, sizeof(struct shared_counters), PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                shim_counters = p;
            real_close(fd);
        }
    }
}

/* Descriptors inherited across exec lose our bookkeeping: find them again
 * by the identity of the file they refer to. */
static void adopt_inherited_fds(void)
{
    DIR *d;
    struct dirent *de;
    if (!any_device)
        return;
    d = opendir("/proc/self/fd");
    if (!d)
        return;
    while ((de = readdir(d))) {
        struct stat st;
        int fd = atoi(de->d_name);
        if (de->d_name[0] == '.' || fd < 0 || fd >= SHIM_MAX_FDS || fd == dirfd(d))
            continue;
        if (real_fstat(fd, &st) != 0)
            continue;
        for (size_t i = 0; i < N_DEVICES; i++) {
            unsigned data = 0;
            if (device_on_board[i] && shim_devices[i]->adopt && shim_devices[i]->adopt(&st, &data)) {
                fd_dev[fd] = (unsigned char)(i + 1);
                fd_mode[fd] = O_RDWR;
                fd_data[fd] = data;
                break;
            }
        }
    }
    closedir(d);
}

static void rebind_std_stream(int fd);

static void shim_init(void)
{
    load_config();
    adopt_inherited_fds();
    rebind_std_stream(1);
    rebind_std_stream(2);
}

static inline void ensure_init(void)
{
    pthread_once(&init_once, shim_init);
}

__attribute__((constructor)) static void shim_ctor(void)
{
    ensure_init();
}

/* ---- descriptor bookkeeping ---- */

static inline const struct shim_device *device_of(int fd)
{
    unsigned k = (fd >= 0 && fd < SHIM_MAX_FDS) ? fd_dev[fd] : 0;
    return k ? shim_devices[k - 1] : NULL;
}

const struct shim_device *shim_fd_device(int fd)
{
    return device_of(fd);
}

unsigned shim_fd_data(int fd)
{
    return (fd >= 0 && fd < SHIM_MAX_FDS) ? fd_data[fd] : 0;
}

int shim_fd_mode(int fd)
{
    return (fd >= 0 && fd < SHIM_MAX_FDS) ? fd_mode[fd] : O_RDWR;
}

static void mark_fd(int fd, size_t dev_index_plus_1, int mode, unsigned data)
{
    if (fd < 0 || fd >= SHIM_MAX_FDS)
        return;
    fd_dev[fd] = (unsigned char)dev_index_plus_1;
    fd_mode[fd] = (unsigned char)(mode & O_ACCMODE);
    fd_data[fd] = data;
}

static void copy_fd(int from, int to)
{
    if (from >= 0 && from < SHIM_MAX_FDS)
        mark_fd(to, fd_dev[from], fd_mode[from], fd_data[from]);
    else
        mark_fd(to, 0, 0, 0);
}

/* ---- stdout and stderr on a device ----
 *
 * stdio writes through libc's internal write, which the shim never sees.
 * While descriptor 1 (2) belongs to a device that needs its writes, stdout
 * (stderr) is a stream that comes through our write instead: a program
 * started with its output on the device (`tr ... > /dev/mtd0`) or a shell
 * builtin run with a redirection (`echo 0 > .../force_ro` in bash). */

static ssize_t write_common(int fd, const void *buf, size_t n);
static ssize_t std_cookie_write(void *c, const char *buf, size_t n)
{
    ssize_t r = write_common((int)(intptr_t)c, buf, n);
    return r < 0 ? 0 : r;
}

/* The descriptor belongs to the program, not to the stream. */
static int std_cookie_close(void *c)
{
    (void)c;
    return 0;
}

static FILE *std_saved[3];   /* the program's own stream while ours stands in */

static FILE **std_var(int fd)
{
    return fd == 1 ? &stdout : fd == 2 ? &stderr : NULL;
}

static int needs_std_stream(int fd)
{
    const struct shim_device *d = device_of(fd);
    return d && d->write && d->wants_cookie_stream && d->wants_cookie_stream("w");
}

/* Before descriptor fd changes: what our stream holds goes to where fd
 * points now. */
static void flush_std_stream(int fd)
{
    FILE **var = std_var(fd);
    if (var && std_saved[fd])
        fflush(*var);
}

static void rebind_std_stream(int fd)
{
    FILE **var = std_var(fd);
    if (!var)
        return;
    int want = needs_std_stream(fd);
    if (want && !std_saved[fd]) {
        cookie_io_functions_t io = {NULL, std_cookie_write, NULL, std_cookie_close};
        FILE *f = fopencookie((void *)(intptr_t)fd, "w", io);
        if (!f)
            return;
        fflush(*var);
        if (fd == 2)
            setvbuf(f, NULL, _IONBF, 0);
        std_saved[fd] = *var;
        *var = f;
    } else if (!want && std_saved[fd]) {
        FILE *f = *var;
        *var = std_saved[fd];
        std_saved[fd] = NULL;
        fclose(f);
    }
}

/* ---- opening ---- */

/* 1 + index of the device that claims this open, 0 for none. */
static size_t claimant(int dirfd, const char *path, int flags, unsigned *data)
{
    if (!any_device || !path)
        return 0;
    for (size_t i = 0; i < N_DEVICES; i++) {
        *data = 0;
        if (device_on_board[i] && shim_devices[i]->claims &&
            shim_devices[i]->claims(dirfd, path, flags, data))
            return i + 1;
    }
    return 0;
}

static int open_common(int dirfd, const char *path, int flags, mode_t mode)
{
    unsigned data = 0;
    size_t dev;
    int fd;
    ensure_init();
    dev = claimant(dirfd, path, flags, &data);
    if (dev && shim_devices[dev - 1]->open)
        fd = shim_devices[dev - 1]->open(dirfd, path, flags, mode, data);
    else
        fd = real_openat(dirfd, path, flags, mode);
    if (fd >= 0)
        mark_fd(fd, dev, flags, data);
    return fd;
}

static mode_t mode_arg(int flags, va_list ap)
{
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(ap, int);
    return 0;
}

/* Each name must be an exported symbol of its own; the mode argument is
 * read only when the flags say the caller passed one. */
#define OPEN_BODY(dir)                                                        \
    va_list ap;                                                               \
    va_start(ap, flags);                                                      \
    mode_t m = mode_arg(flags, ap);                                           \
    va_end(ap);                                                               \
    return open_common(dir, path, flags, m);
#define OPEN_AT_CWD(name) \
    int name(const char *path, int flags, ...) { OPEN_BODY(AT_FDCWD) }
#define OPEN_AT_DIR(name) \
    int name(int dirfd, const char *path, int flags, ...) { OPEN_BODY(dirfd) }

OPEN_AT_CWD(open)
OPEN_AT_CWD(open64)
OPEN_AT_DIR(openat)
OPEN_AT_DIR(openat64)

int __open_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_common(AT_FDCWD, path, flags, 0); }
int __openat_2(int d, const char *path, int flags) { return open_common(d, path, flags, 0); }
int __openat64_2(int d, const char *path, int flags) { return open_common(d, path, flags, 0); }

int creat(const char *path, mode_t mode)
{
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode)
{
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->closed)
        d->closed(fd);
    flush_std_stream(fd);
    mark_fd(fd, 0, 0, 0);
    int r = real_close(fd);
    rebind_std_stream(fd);
    return r;
}

int dup(int fd)
{
    ensure_init();
    int r = real_dup(fd);
    if (r >= 0)
        copy_fd(fd, r);
    return r;
}

int dup2(int fd, int fd2)
{
    ensure_init();
    if (fd != fd2)
        flush_std_stream(fd2);
    int r = real_dup2(fd, fd2);
    if (r >= 0 && fd != fd2) {
        copy_fd(fd, r);
        rebind_std_stream(r);
    }
    return r;
}

int dup3(int fd, int fd2, int flags)
{
    ensure_init();
    flush_std_stream(fd2);
    int r = real_dup3(fd, fd2, flags);
    if (r >= 0) {
        copy_fd(fd, r);
        rebind_std_stream(r);
    }
    return r;
}

static int fcntl_common(int fd, int cmd, va_list ap)
{
    void *arg = va_arg(ap, void *);
    ensure_init();
    int r = real_fcntl(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) {
        copy_fd(fd, r);
        rebind_std_stream(r);
    }
    if (r >= 0 && cmd == F_GETFL && device_of(fd))
        r = (r & ~O_ACCMODE) | shim_fd_mode(fd);
    return r;
}

#define FCNTL_WRAPPER(name)                                                   \
    int name(int fd, int cmd, ...)                                            \
    {                                                                         \
        va_list ap;                                                           \
        va_start(ap, cmd);                                                    \
        int r = fcntl_common(fd, cmd, ap);                                    \
        va_end(ap);                                                           \
        return r;                                                             \
    }
FCNTL_WRAPPER(fcntl)
FCNTL_WRAPPER(fcntl64)

/* ---- reads, writes, seeks and requests ---- */

static ssize_t write_common(int fd, const void *buf, size_t n)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->write)
        return d->write(fd, buf, n, -1);
    return real_write(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    return write_common(fd, buf, n);
}

static ssize_t pwrite_common(int fd, const void *buf, size_t n, off64_t pos)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->write) {
        if (pos < 0) {
            errno = EINVAL;
            return -1;
        }
        return d->write(fd, buf, n, pos);
    }
    return real_pwrite(fd, buf, n, pos);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t pos)
{
    return pwrite_common(fd, buf, n, pos);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t pos)
{
    return pwrite_common(fd, buf, n, pos);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    static ssize_t (*real_writev)(int, const struct iovec *, int);
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->write) {
        ssize_t total = 0;
        for (int i = 0; i < cnt; i++) {
            ssize_t r = d->write(fd, iov[i].iov_base, iov[i].iov_len, -1);
            if (r < 0)
                return total ? total : r;
            total += r;
            if ((size_t)r < iov[i].iov_len)
                break;
        }
        return total;
    }
    if (!real_writev)
        RESOLVE(real_writev, "writev");
    return real_writev(fd, iov, cnt);
}

static ssize_t read_common(int fd, void *buf, size_t n)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->read)
        return d->read(fd, buf, n, -1);
    return real_read(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
    return read_common(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    (void)buflen;
    return read_common(fd, buf, n);
}

static ssize_t pread_common(int fd, void *buf, size_t n, off64_t pos)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->read) {
        if (pos < 0) {
            errno = EINVAL;
            return -1;
        }
        return d->read(fd, buf, n, pos);
    }
    return real_pread(fd, buf, n, pos);
}

ssize_t pread(int fd, void *buf, size_t n, off_t pos)
{
    return pread_common(fd, buf, n, pos);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t pos)
{
    return pread_common(fd, buf, n, pos);
}

ssize_t __pread_chk(int fd, void *buf, size_t n, off_t pos, size_t buflen)
{
    (void)buflen;
    return pread_common(fd, buf, n, pos);
}

ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t pos, size_t buflen)
{
    (void)buflen;
    return pread_common(fd, buf, n, pos);
}

static off64_t lseek_common(int fd, off64_t off, int whence)
{
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->lseek)
        return d->lseek(fd, off, whence);
    return real_lseek(fd, off, whence);
}

off_t lseek(int fd, off_t off, int whence)
{
    off64_t r = lseek_common(fd, off, whence);
    if (r != (off_t)r) {
        errno = EOVERFLOW;
        return -1;
    }
    return (off_t)r;
}

off64_t lseek64(int fd, off64_t off, int whence)
{
    return lseek_common(fd, off, whence);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->ioctl)
        return d->ioctl(fd, req, arg);
    return real_ioctl(fd, req, arg);
}

static int ftruncate_common(int fd, off64_t len)
{
    static int (*real_ftruncate64)(int, off64_t);
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->ftruncate)
        return d->ftruncate(fd, len);
    if (!real_ftruncate64)
        RESOLVE(real_ftruncate64, "ftruncate64");
    return real_ftruncate64(fd, len);
}

int ftruncate(int fd, off_t len) { return ftruncate_common(fd, len); }
int ftruncate64(int fd, off64_t len) { return ftruncate_common(fd, len); }

/* "PROGRAM: sleep(N)", and ", cut to M s" when the board cuts it.  A test
 * that keeps its own record of calls names that file in
 * BOARDSIM_SLEEP_TRACE, so the sleeps stand in order among its lines. */
static void trace_sleep(unsigned int asked, unsigned int slept)
{
    const char *path = getenv("BOARDSIM_SLEEP_TRACE");
    char buf[160];
    int n, fd;
    if (!path || !path[0])
        path = sleep_trace;
    if (!path[0])
        return;
    if (slept != asked)
        n = snprintf(buf, sizeof buf, "%.64s: sleep(%u), cut to %u s\n", program_invocation_short_name, asked, slept);
    else
        n = snprintf(buf, sizeof buf, "%.64s: sleep(%u)\n", program_invocation_short_name, asked);
    fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (real_write(fd, buf, (size_t)n) < 0) {
        /* best effort, as the MTD trace */
    }
    real_close(fd);
}

/* The unit's fixed waits (seconds before a reset request) only cost the
 * campaign time; the board may cap them, and records what was asked. */
unsigned int sleep(unsigned int seconds)
{
    static unsigned int (*real_sleep)(unsigned int);
    const unsigned int asked = seconds;
    ensure_init();
    if (sleep_max >= 0 && seconds > (unsigned long)sleep_max)
        seconds = (unsigned int)sleep_max;
    if (sleep_cut_from > 0 && seconds >= (unsigned long)sleep_cut_from)
        seconds = 0;
    trace_sleep(asked, seconds);
    if (!real_sleep)
        RESOLVE(real_sleep, "sleep");
    return seconds ? real_sleep(seconds) : 0;
}

int fsync(int fd)
{
    static int (*real_fsync)(int);
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->fsync)
        return d->fsync(fd);
    if (!real_fsync)
        RESOLVE(real_fsync, "fsync");
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    static int (*real_fdatasync)(int);
    ensure_init();
    const struct shim_device *d = device_of(fd);
    if (d && d->fsync)
        return d->fsync(fd);
    if (!real_fdatasync)
        RESOLVE(real_fdatasync, "fdatasync");
    return real_fdatasync(fd);
}

/* ---- a descriptor of a device looks like its node ---- */

int fstat(int fd, struct stat *st)
{
    ensure_init();
    int r = real_fstat(fd, st);
    const struct shim_device *d = device_of(fd);
    if (r == 0 && d && d->node) {
        d->node(&st->st_mode, &st->st_rdev);
        st->st_size = 0;
        st->st_blocks = 0;
        st->st_blksize = 4096;
    }
    return r;
}

int fstat64(int fd, struct stat64 *st)
{
    static int (*real_fstat64)(int, struct stat64 *);
    ensure_init();
    if (!real_fstat64)
        RESOLVE(real_fstat64, "fstat64");
    int r = real_fstat64(fd, st);
    const struct shim_device *d = device_of(fd);
    if (r == 0 && d && d->node) {
        d->node(&st->st_mode, &st->st_rdev);
        st->st_size = 0;
        st->st_blocks = 0;
        st->st_blksize = 4096;
    }
    return r;
}

/* ---- stdio on our files: route FILE I/O through the wrappers above ---- */

static ssize_t cookie_read(void *c, char *buf, size_t n)
{
    return read_common((int)(intptr_t)c, buf, n);
}

static ssize_t cookie_write(void *c, const char *buf, size_t n)
{
    ssize_t r = write_common((int)(intptr_t)c, buf, n);
    return r < 0 ? 0 : r;
}

static int cookie_seek(void *c, off64_t *off, int whence)
{
    off64_t r = lseek_common((int)(intptr_t)c, *off, whence);
    if (r < 0)
        return -1;
    *off = r;
    return 0;
}

static int cookie_close(void *c)
{
    return close((int)(intptr_t)c);
}

static int mode_flags(const char *mode)
{
    int acc = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w')
        return acc | O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        return acc | O_CREAT | O_APPEND;
    return acc;
}

static FILE *fopen_common(const char *path, const char *mode)
{
    unsigned data = 0;
    ensure_init();
    if (!claimant(AT_FDCWD, path, mode_flags(mode), &data))
        return real_fopen(path, mode);
    int fd = open_common(AT_FDCWD, path, mode_flags(mode), 0666);
    if (fd < 0)
        return NULL;
    const struct shim_device *d = device_of(fd);
    FILE *f;
    if (!d || !d->wants_cookie_stream || !d->wants_cookie_stream(mode)) {
        f = fdopen(fd, mode);   /* a plain stream, see fdopen below */
    } else {
        cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
        f = fopencookie((void *)(intptr_t)fd, mode, io);
    }
    if (!f)
        close(fd);
    return f;
}

FILE *fopen(const char *path, const char *mode) { return fopen_common(path, mode); }

/* A stream over a descriptor of ours must come through us as well. */
FILE *fdopen(int fd, const char *mode)
{
    static FILE *(*real_fdopen)(int, const char *);
    ensure_init();
    if (!real_fdopen)
        RESOLVE(real_fdopen, "fdopen");
    const struct shim_device *d = device_of(fd);
    if (!d || !d->wants_cookie_stream || !d->wants_cookie_stream(mode))
        return real_fdopen(fd, mode);
    cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    return fopencookie((void *)(intptr_t)fd, mode, io);
}
FILE *fopen64(const char *path, const char *mode) { return fopen_common(path, mode); }
