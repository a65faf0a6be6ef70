// A read-only FUSE file system for tests of damaged media: it serves one
// backing image file under the image's own name and answers EIO to every
// read that touches one of the given 512-byte sectors, as a card with bad
// sectors fails the whole request that reaches them.
//
//   eio_fs [--bad FIRST+COUNT]... [--delay-ms N] [--ready-fd N] [--stats FILE] [--allow-other] [--no-attr-cache]
//          IMAGE FOLDER
//
// --delay-ms makes every read wait that long first: a slow card, so that a
// test can be sure a program is still reading when it acts. With
// --no-attr-cache the kernel asks for the file's attributes every time, so
// that while a delayed read is served a look at them waits too: a file
// system that hangs.
//
// Reads bypass the page cache (direct_io), so every read(2) of the tests'
// programs reaches this process with its own offset and length. The process
// runs in the foreground, single-threaded; once the mount is in place it
// writes one byte to the --ready-fd descriptor. It ends when the folder is
// unmounted (fusermount3 -u) or on SIGTERM, and then writes "reads N" and
// "failed M" lines (requests served and refused) to the --stats file.

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SECTOR 512u

struct range {
    uint64_t first;
    uint64_t count;
};

static struct {
    int fd;
    char name[256];
    uint64_t size;
    struct range* bad;
    size_t nbad;
    const char* stats;
    uint64_t reads;
    uint64_t failed;
    unsigned delay_ms;
} g = {.fd = -1};

static int is_file(const char* path)
{
    return path[0] == '/' && strcmp(path + 1, g.name) == 0;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (!is_file(path))
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = (off_t)g.size;
    st->st_blksize = SECTOR;
    st->st_blocks = (blkcnt_t)((g.size + SECTOR - 1) / SECTOR);
    return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, g.name, NULL, 0, 0);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi)
{
    if (!is_file(path))
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int touches_bad(uint64_t off, uint64_t len)
{
    if (len == 0)
        return 0;
    uint64_t first = off / SECTOR, last = (off + len - 1) / SECTOR;
    for (size_t i = 0; i < g.nbad; i++)
        if (g.bad[i].count && first < g.bad[i].first + g.bad[i].count && g.bad[i].first <= last)
            return 1;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)fi;
    if (!is_file(path))
        return -ENOENT;
    g.reads++;
    if (g.delay_ms) {
        struct timespec ts = {(time_t)(g.delay_ms / 1000), (long)(g.delay_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    if (off < 0 || (uint64_t)off >= g.size)
        return 0;
    if (size > g.size - (uint64_t)off)
        size = (size_t)(g.size - (uint64_t)off);
    if (touches_bad((uint64_t)off, size)) {
        g.failed++;
        return -EIO;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(g.fd, buf + done, size - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (int)done;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
    return NULL;
}

static void fs_destroy(void* data)
{
    (void)data;
    if (!g.stats)
        return;
    FILE* f = fopen(g.stats, "w");
    if (f) {
        fprintf(f, "reads %" PRIu64 "\nfailed %" PRIu64 "\n", g.reads, g.failed);
        fclose(f);
    }
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .readdir = fs_readdir,
    .init = fs_init,
    .destroy = fs_destroy,
};

static int usage(void)
{
    fprintf(stderr, "usage: eio_fs [--bad FIRST+COUNT]... [--delay-ms N] [--ready-fd N] [--stats FILE] [--allow-other] "
                    "[--no-attr-cache] IMAGE FOLDER\n");
    return 2;
}

int main(int argc, char** argv)
{
    int ready_fd = -1, allow_other = 0, no_attr_cache = 0;
    const char *image = NULL, *folder = NULL;
    g.bad = calloc((size_t)argc, sizeof *g.bad);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc) {
            char* end = NULL;
            const char* s = argv[++i];
            errno = 0;
            g.bad[g.nbad].first = strtoull(s, &end, 10);
            if (errno || end == s || *end != '+')
                return usage();
            s = end + 1;
            g.bad[g.nbad].count = strtoull(s, &end, 10);
            if (errno || end == s || *end)
                return usage();
            g.nbad++;
        } else if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            g.delay_ms = (unsigned)strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            ready_fd = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--stats") == 0 && i + 1 < argc) {
            g.stats = argv[++i];
        } else if (strcmp(argv[i], "--allow-other") == 0) {
            allow_other = 1;
        } else if (strcmp(argv[i], "--no-attr-cache") == 0) {
            no_attr_cache = 1;
        } else if (!image) {
            image = argv[i];
        } else if (!folder) {
            folder = argv[i];
        } else {
            return usage();
        }
    }
    if (!image || !folder)
        return usage();

    g.fd = open(image, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (g.fd < 0 || fstat(g.fd, &st) != 0) {
        fprintf(stderr, "eio_fs: %s: %s\n", image, strerror(errno));
        return 1;
    }
    g.size = (uint64_t)st.st_size;
    const char* base = strrchr(image, '/');
    snprintf(g.name, sizeof g.name, "%s", base ? base + 1 : image);

    char options[64];
    snprintf(options, sizeof options, "ro,fsname=eio_fs%s%s", allow_other ? ",allow_other" : "",
             no_attr_cache ? ",attr_timeout=0" : "");
    char* fargv[] = {argv[0], "-o", options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
    struct fuse* f = fuse_new(&args, &ops, sizeof ops, NULL);
    fuse_opt_free_args(&args);
    if (!f)
        return 1;
    if (fuse_mount(f, folder) != 0) {
        fuse_destroy(f);
        return 1;
    }
    struct fuse_session* se = fuse_get_session(f);
    fuse_set_signal_handlers(se);
    if (ready_fd >= 0) {
        ssize_t ignored = write(ready_fd, "1", 1);
        (void)ignored;
        close(ready_fd);
    }
    int rc = fuse_loop(f);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    close(g.fd);
    free(g.bad);
    return rc == 0 ? 0 : 1;
}
