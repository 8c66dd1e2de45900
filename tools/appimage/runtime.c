/* The runtime at the head of Pelko's AppImage: an ELF program followed by
 * the squashfs image of the AppDir. It mounts the image with FUSE
 * (fusermount3) and runs its AppRun; where FUSE does not work, or with
 * APPIMAGE_EXTRACT_AND_RUN=1, it extracts the image to a temporary folder
 * and runs it from there. --appimage-extract extracts to ./squashfs-root,
 * --appimage-offset prints where the image starts. AppRun gets APPIMAGE
 * (this file), APPDIR (the image's root), OWD (the folder it was started
 * in) and ARGV0 (how it was named). */

#define _GNU_SOURCE
#include <squashfuse/config.h>
#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>
#include <squashfuse/traverse.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* prog = "appimage";

/* Ends the process and never returns, so callers go on without an else. Anything to be cleaned up
   has to be removed before the call. */
static void fail(const char* what) {
    fprintf(stderr, "%s: %s\n", prog, what);
    exit(1);
}

/* The image starts where the runtime's ELF file ends: after its section
 * header table. */
static off_t elf_size(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    Elf64_Ehdr h;
    ssize_t n = pread(fd, &h, sizeof h, 0);
    close(fd);
    if (n != (ssize_t)sizeof h || memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64) {
        return -1;
    }
    /* With e_shoff 80000 and 30 section headers of 64 bytes, the image starts at 80000 + 1920 =
       81920. This holds only while the section header table is the last thing in the ELF file. */
    return (off_t)(h.e_shoff + (Elf64_Off)h.e_shentsize * h.e_shnum);
}

/* Returns 0 only once all n bytes are out. A write may take fewer than asked: if 4 of 10 go out,
   the loop goes on with the 6 left. */
static int write_all(int fd, const char* buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        buf += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Writes every entry of the image below `into` (made first). */
static int extract(const char* image, off_t offset, const char* into) {
    sqfs fs;
    if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) {
        return -1;
    }
    /* An existing folder is fine: extract_and_run passes one mkdtemp has just made, and a repeated
       --appimage-extract writes into the same squashfs-root. */
    if (mkdir(into, 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    sqfs_traverse trv;
    if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
        return -1;
    }
    /* sqfs_traverse_next returns false both at the end and on an error; only err tells them apart,
       hence the check after the loop. */
    sqfs_err err = SQFS_OK;
    int result = 0;
    char* buf = malloc(1 << 20);
    while (result == 0 && sqfs_traverse_next(&trv, &err)) {
        /* The traversal reports a directory a second time on leaving it; it was already made on
           entry. */
        if (trv.dir_end) {
            continue;
        }
        char path[PATH_MAX];
        /* snprintf returns the length it needed, so a result of PATH_MAX or more means the path
           was cut. Two dots in a row anywhere in the path, even in a name like a..b, end the
           extraction. */
        if (snprintf(path, sizeof path, "%s/%s", into, trv.path) >= (int)sizeof path ||
            strstr(trv.path, "..") != NULL) {
            result = -1;
            break;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
            result = -1;
            break;
        }
        const mode_t mode = inode.base.mode & 07777;
        /* Directories, regular files and symbolic links are written; an entry of another kind is
           passed over without failing. */
        if (S_ISDIR(inode.base.mode)) {
            if (mkdir(path, 0755) != 0 && errno != EEXIST) {
                result = -1;
            }
            /* The owner keeps full access because the directory's entries are written after this:
               0555 in the image becomes 0755 here. */
            chmod(path, mode | 0700);
        } else if (S_ISREG(inode.base.mode)) {
            /* Opened with 0600 whatever the image says; the real mode, which may forbid writing,
               is set once the content is in. */
            int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0) {
                result = -1;
                break;
            }
            sqfs_off_t at = 0, size = (sqfs_off_t)inode.xtra.reg.file_size;
            while (result == 0 && at < size) {
                /* A file of 2.5 MiB goes in pieces of 1 MiB, 1 MiB and 512 KiB, never more than
                   buf holds. sqfs_read_range sets piece to what it really read; zero counts as a
                   failure, or the loop would never advance. */
                sqfs_off_t piece = size - at > (1 << 20) ? (1 << 20) : size - at;
                if (sqfs_read_range(&fs, &inode, at, &piece, buf) != SQFS_OK || piece <= 0 ||
                    write_all(out, buf, (size_t)piece) != 0) {
                    result = -1;
                }
                at += piece;
            }
            fchmod(out, mode);
            close(out);
        } else if (S_ISLNK(inode.base.mode)) {
            char target[PATH_MAX];
            size_t size = sizeof target;
            if (sqfs_readlink(&fs, &inode, target, &size) != SQFS_OK) {
                result = -1;
                break;
            }
            /* symlink fails on a name that exists, so a link left by an earlier extraction is
               removed first. */
            unlink(path);
            if (symlink(target, path) != 0) {
                result = -1;
            }
        }
    }
    if (err != SQFS_OK) {
        result = -1;
    }
    free(buf);
    sqfs_traverse_close(&trv);
    sqfs_destroy(&fs);
    return result;
}

static int remove_tree(const char* path) {
    char* argv[] = {"rm", "-rf", "--", (char*)path, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        /* Run without a shell, so the path needs no quoting, and "--" keeps it from being read as
           an option. */
        execv("/bin/rm", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

/* Runs AppRun in `appdir` with the AppImage's variables; its exit status. */
static int run_app(const char* appdir, const char* self, const char* argv0, int argc,
                   char** argv) {
    char owd[PATH_MAX];
    if (getcwd(owd, sizeof owd) != NULL) {
        setenv("OWD", owd, 1);
    }
    /* Set in this process before the fork, so that AppRun inherits them. */
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argv0, 1);
    char app_run[PATH_MAX];
    snprintf(app_run, sizeof app_run, "%s/AppRun", appdir);
    pid_t pid = fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        /* Changes only the child's copy of argv; the user's other arguments reach AppRun as they
           were given. */
        argv[0] = app_run;
        (void)argc;
        execv(app_run, argv);
        fprintf(stderr, "%s: AppRun did not start: %s\n", prog, strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    /* The shell's convention for a death by signal: SIGKILL (9) gives 137. */
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

static int extract_and_run(const char* self, off_t offset, const char* argv0, int argc,
                           char** argv) {
    const char* tmp = getenv("TMPDIR");
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s/appimage_extracted_XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(folder) == NULL) {
        fail("no temporary folder to extract into");
    }
    if (extract(self, offset, folder) != 0) {
        remove_tree(folder);
        fail("the image could not be extracted");
    }
    int status = run_app(folder, self, argv0, argc, argv);
    /* Possible only because run_app forks and waits instead of replacing this process. */
    remove_tree(folder);
    return status;
}

static volatile sig_atomic_t ending = 0;

/* Serves the image on `mountpoint` until SIGTERM; tells the parent through
 * `ready` whether the mount worked. */
static void serve(const char* self, off_t offset, const char* mountpoint, int ready) {
    /* Runs in the forked child and leaves by _exit on every path; returning would let the child go
       on into the parent's half of mount_and_run. */
    sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
    char ok = 0;
    if (ll == NULL) {
        (void)write(ready, &ok, 1);
        _exit(1);
    }
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.getattr = sqfs_ll_op_getattr;
    ops.opendir = sqfs_ll_op_opendir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.lookup = sqfs_ll_op_lookup;
    ops.open = sqfs_ll_op_open;
    ops.create = sqfs_ll_op_create;
    ops.release = sqfs_ll_op_release;
    ops.read = sqfs_ll_op_read;
    ops.readlink = sqfs_ll_op_readlink;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.forget = sqfs_ll_op_forget;
    ops.statfs = stfs_ll_op_statfs;
    char* args_v[] = {(char*)prog, "-o", "ro,nodev,nosuid", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, args_v);
    sqfs_ll_chan ch;
    if (sqfs_ll_mount(&ch, mountpoint, &args, &ops, sizeof ops, ll) != SQFS_OK) {
        (void)write(ready, &ok, 1);
        _exit(1);
    }
    /* Installed before the parent hears of success, so its SIGTERM ends the session loop and the
       unmount below still runs, instead of killing the process outright. */
    fuse_set_signal_handlers(ch.session);
    ok = 1;
    (void)write(ready, &ok, 1);
    close(ready);
    fuse_session_loop(ch.session);
    fuse_remove_signal_handlers(ch.session);
    sqfs_ll_unmount(&ch, mountpoint);
    _exit(0);
}

/* Returns -1 only while AppRun has not been started, so main can fall back to extracting without
   running it twice. AppRun's own failure comes back in *status, with 0 returned. */
static int mount_and_run(const char* self, off_t offset, const char* argv0, int argc,
                         char** argv, int* status) {
    const char* tmp = getenv("TMPDIR");
    char mountpoint[PATH_MAX];
    snprintf(mountpoint, sizeof mountpoint, "%s/.mount_pelkoXXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(mountpoint) == NULL) {
        return -1;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        rmdir(mountpoint);
        return -1;
    }
    pid_t server = fork();
    if (server < 0) {
        rmdir(mountpoint);
        return -1;
    }
    if (server == 0) {
        close(pipefd[0]);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
        }
        serve(self, offset, mountpoint, pipefd[1]);
    }
    /* While the parent held this end open, the read below would never see end of file if the
       server died without a word. */
    close(pipefd[1]);
    char ok = 0;
    ssize_t n;
    while ((n = read(pipefd[0], &ok, 1)) < 0 && errno == EINTR) {
    }
    close(pipefd[0]);
    /* n is 0 when the server ended without answering; ok is 0 when it reported a failed mount. */
    if (n != 1 || !ok) {
        waitpid(server, NULL, 0);
        rmdir(mountpoint);
        return -1;
    }
    *status = run_app(mountpoint, self, argv0, argc, argv);
    /* The order matters: the server unmounts on SIGTERM, the wait lets it finish, and rmdir would
       fail on a folder still mounted. */
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);
    rmdir(mountpoint);
    return 0;
}

int main(int argc, char** argv) {
    char self[PATH_MAX];
    /* readlink adds no terminator, so one byte is kept for it. The link names the real file even
       when the program was started through a symbolic link or PATH. */
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        fail("its own file could not be found");
    }
    self[len] = '\0';
    const off_t offset = elf_size(self);
    if (offset <= 0) {
        fail("its own ELF header could not be read");
    }
    /* The two options count only as the first argument; anywhere else they go to AppRun like the
       rest. */
    if (argc > 1 && strcmp(argv[1], "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--appimage-extract") == 0) {
        if (extract(self, offset, "squashfs-root") != 0) {
            fail("the image could not be extracted");
        }
        return 0;
    }
    const char* argv0 = argv[0];
    const char* asked = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (asked == NULL || strcmp(asked, "1") != 0) {
        int status = 0;
        if (mount_and_run(self, offset, argv0, argc, argv, &status) == 0) {
            return status;
        }
    }
    return extract_and_run(self, offset, argv0, argc, argv);
}
