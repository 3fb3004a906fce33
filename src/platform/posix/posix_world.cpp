/* Host layer for Linux and other POSIX systems. */
#include "posix_world.h"

#include "../../format/checksum.h"
#include "../../format/layout.h"
#include "../../format/names.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Names and small contents are read through the archive stream's buffer;
 * a large one saves a read per small entry.  One archive is open at a
 * time, so one static buffer serves. */
static char archive_buffer[65536];

extern "C" FILE *Posix_Open_File(struct World *self, const char *path)
{
    FILE *archive = fopen(path, "rb");

    (void)self;
    if (archive)
        setvbuf(archive, archive_buffer, _IOFBF, sizeof archive_buffer);
    return archive;
}

extern "C" struct Byte_Source *Posix_Open_Archive(struct World *self, const char *path)
{
    return Posix_Archive_Source(self, Posix_Open_File(self, path));
}

/* A program started through PATH is found there as the shell found it:
 * the first entry holding an executable of that name.  Empty and "."
 * entries would mean the current directory, where anybody may have put a
 * file of the same name, so they are skipped. */
static char found_path[4096];

static const char *Search_Path(const char *name)
{
    const char *entry = getenv("PATH");
    const char *end;
    size_t length;
    size_t name_length = strlen(name);

    while (entry && *entry) {
        end = strchr(entry, ':');
        if (!end)
            end = entry + strlen(entry);
        length = (size_t)(end - entry);
        if (length > 0 && !(length == 1 && entry[0] == '.') &&
            length + 1 + name_length < sizeof found_path) {
            memcpy(found_path, entry, length);
            found_path[length] = '/';
            memcpy(found_path + length + 1, name, name_length + 1);
            if (access(found_path, X_OK) == 0)
                return found_path;
        }
        entry = *end ? end + 1 : end;
    }
    return 0;
}

/* args[0] names the program as it was typed, which need not be a path to
 * it at all when it was started through PATH.  The kernel knows better:
 * first the file it runs, then the path it was given, and only then
 * args[0], never looked up in the current directory. */
extern "C" FILE *Posix_Open_Own_File(struct World *self, const char *args0)
{
    const char *given = (const char *)getauxval(AT_EXECFN);
    FILE *own = Posix_Open_File(self, "/proc/self/exe");

    if (!own && given && given[0])
        own = Posix_Open_File(self, given);
    if (!own && strchr(args0, '/'))
        own = Posix_Open_File(self, args0);
    if (!own && args0[0] && !strchr(args0, '/') && (given = Search_Path(args0)) != 0)
        own = Posix_Open_File(self, given);
    return own;
}

/* A directory is held only to create things relative to it, which needs
 * no read permission on it: a umask that takes the owner's read bit must
 * not make a directory we just made unusable. */
#ifdef O_PATH
#define DIRECTORY_HANDLE (O_PATH | O_DIRECTORY | O_NOFOLLOW)
#else
#define DIRECTORY_HANDLE (O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
#endif

/* The directory that holds the last component of `name`, which lies
 * inside the record's directory (the walk checked it): each component
 * between is opened relative to the one before, never through a symbolic
 * link.  Returns a descriptor (the world's own directory, or one the
 * caller closes with Release) and leaves the last component in `last`;
 * -1 when a directory on the way is missing or is no directory. */
static int Parent_Of(struct Posix_World *world, const char *name, char *last)
{
    int at = world->directory;
    int next;
    int k;

    while (*name && !Is_Separator(*name))
        name++; /* the record's own name: `at` is that directory */
    for (;;) {
        if (*name)
            name++;
        for (k = 0; name[k] && !Is_Separator(name[k]); k++)
            last[k] = name[k];
        last[k] = 0;
        if (!name[k])
            return at;
        next = openat(at, last, DIRECTORY_HANDLE);
        if (at != world->directory)
            close(at);
        if (next < 0)
            return -1;
        at = next;
        name += k;
    }
}

static void Release(struct Posix_World *world, int at)
{
    if (at >= 0 && at != world->directory)
        close(at);
}

/* With --update an existing directory is taken only when nobody but the
 * run's user could have put anything in it: its owner, and writable by
 * nobody else. */
static int Taken(struct World *self, const struct stat *st)
{
    if (!self->update || (st->st_uid == geteuid() && !(st->st_mode & (S_IWGRP | S_IWOTH))))
        return 1;
    errno = EPERM;
    return -1;
}

extern "C" int Posix_Make_Directory(struct World *self, const char *name)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char last[QELPAK_NAME_BUFFER];
    struct stat st;
    int at;
    int result = 0;

    if (!name[0]) {
        errno = 0; /* refused before any call: no reason to tell */
        return -1;
    }
    if (world->directory < 0) {
        /* The record's directory: one component, made in the current
         * directory, then held.  Should something else be at its place
         * by the time it is opened, nothing is written at all. */
        if (mkdir(name, 0777) != 0) {
            if (errno != EEXIST || !self->update)
                return -1;
            result = 1;
        }
        at = open(name, DIRECTORY_HANDLE);
        if (at < 0)
            return -1;
        world->directory = at;
        if (result && (fstat(at, &st) != 0 || (result = Taken(self, &st)) < 0)) {
            result = errno;
            close(at);
            world->directory = -1;
            errno = result;
            return -1;
        }
        return result;
    }
    at = Parent_Of(world, name, last);
    if (at < 0)
        return -1;
    result = mkdirat(at, last, 0777);
    if (result != 0) {
        /* One that is there already is taken as it is, when it is a
         * directory: a symbolic link is never one, and is never entered. */
        result = errno == EEXIST && fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                     ? Taken(self, &st)
                     : -1;
    }
    Release(world, at);
    return result;
}

/* What may be replaced at `name`: nothing, or a regular file of one name
 * with its owner's write bit, opened (never truncated) to let the system
 * refuse what it would refuse us, and closed again; with `link` also a
 * symbolic link, which is replaced, never followed.  A file without its
 * owner's write bit is read-only for everybody, root included, whose
 * open() would ignore the bits: every file here was made by this run, so
 * its owner is whoever runs it, and verify can tell from the stored mode
 * alone.  Anything but a regular file is refused: a FIFO or a device is
 * nothing an archive should replace; a file that has other names (a hard
 * link planted in the directory) may be anybody's.  Under --update a
 * file of several names is taken: an earlier run made the archive's own
 * hard links, and a replacement is renamed over the name, never written
 * into the file, so the other names keep what they held.  0 when it may
 * be replaced. */
static int May_Replace(int at, const char *name, int link, int update)
{
    struct stat st;
    int fd = openat(at, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    int why = 0;

    if (fd < 0)
        return errno == ENOENT || (link && errno == ELOOP) ? 0 : -1;
    /* A refusal of ours is told in the words a refusal of the system's
     * would use. */
    if (fstat(fd, &st) != 0)
        why = errno;
    else if (!S_ISREG(st.st_mode))
        why = EEXIST;
    else if ((st.st_mode & S_IWUSR) == 0)
        why = EACCES;
    else if (st.st_nlink != 1 && !update)
        why = EMLINK;
    close(fd);
    errno = why;
    return why ? -1 : 0;
}

/* What a run is making: a file being written, or a link, under its own
 * name where nothing was there (a file made so is the run's own, created
 * exclusively), else under a temporary name beside it that is renamed
 * over what is there once it is whole, so that nothing but a whole,
 * checked content or what was there before is ever under a stored name.
 * Writing every file to a temporary and renaming it would double what a
 * small file costs the file system (see docs/performance.md); a file
 * under its own name is removed instead on a failure, when its content
 * fails its check and on a signal.  A temporary's name holds a control
 * byte, which no entry's name can; one at a time, so one name serves.
 *
 * In statics, not in the world, because the handler of a signal that
 * ends the process must find it (Posix_Catch_Signals): `temporary_at` is
 * the directory of what is to be removed, -1 while nothing is, and
 * `temporary_direct` tells whether it is under its own name. */
static volatile int temporary_at = -1;
static volatile int temporary_direct;
static const char temporary_name[] = "\1qelpak";
static char temporary_last[QELPAK_NAME_BUFFER]; /* the name it is to take */

enum { MAKE_FILE, MAKE_LINK, MAKE_HARD_LINK };

/* A file (its descriptor is returned), a symbolic link to `from`, or a
 * second name of `from` in `from_at`, as `name` in `at`; -1 on failure. */
static int Make(int at, const char *name, int kind, const char *from, int from_at)
{
    if (kind == MAKE_FILE)
        return openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0600);
    if (kind == MAKE_LINK)
        return symlinkat(from, at, name);
    return linkat(from_at, from, at, name, 0);
}

/* Makes `kind` (see Make) for temporary_last in `at`: under that name
 * where nothing is there; else, where May_Replace allows, under the
 * temporary name (one left by a run that was killed is removed first).
 * What is made is then known to the signal handler, for End_Temporary to
 * end.  -1 on failure, with nothing made. */
static int Make_New(struct Posix_World *world, int at, int kind, const char *from, int from_at)
{
    int result = Make(at, temporary_last, kind, from, from_at);
    int tries;

    if (result >= 0 || errno != EEXIST) {
        /* Known to the handler only once it is the run's own. */
        if (result >= 0) {
            temporary_direct = 1;
            temporary_at = at;
        }
        return result;
    }
    if (May_Replace(at, temporary_last, kind == MAKE_LINK, world->base.update) != 0)
        return -1;
    /* Known to the handler before it exists: a signal between the two
     * finds nothing to remove. */
    temporary_direct = 0;
    temporary_at = at;
    for (tries = 0; tries < 2; tries++) {
        result = Make(at, temporary_name, kind, from, from_at);
        if (result >= 0 || errno != EEXIST)
            break;
        unlinkat(at, temporary_name, 0);
    }
    if (result < 0)
        temporary_at = -1;
    return result;
}

enum { DROP, RENAME, RENAME_AND_DROP };

/* Ends what Make_New made: kept (a temporary renamed to its name) or
 * removed (also when the rename fails, with the rename's errno kept).
 * RENAME_AND_DROP for a hard link whose name is a name of the same file
 * already, where the rename does nothing.  0 when kept as asked. */
static int End_Temporary(struct Posix_World *world, int how)
{
    int at = temporary_at;
    const char *name = temporary_direct ? temporary_last : temporary_name;
    int result = how != DROP && !temporary_direct ? renameat(at, name, at, temporary_last) : 0;
    int why = errno;

    if (how == DROP || result != 0 || (how == RENAME_AND_DROP && !temporary_direct))
        unlinkat(at, name, 0);
    temporary_at = -1;
    Release(world, at);
    errno = why;
    return result;
}

/* The directory of `name` and its last component in temporary_last; -1
 * when there is none (errno 0 for a name with nothing below the record's
 * directory, refused before any call). */
static int Temporary_Parent(struct Posix_World *world, const char *name)
{
    int at;

    errno = 0;
    if (world->directory < 0)
        return -1;
    at = Parent_Of(world, name, temporary_last);
    if (at >= 0 && !temporary_last[0]) {
        Release(world, at);
        errno = 0;
        return -1;
    }
    return at;
}

/* No O_CLOEXEC on the opens here, on which musl spends an extra fcntl per
 * open: the one program started (the setup program, posix_stub.cpp) is
 * started after the walk has closed every file and the directory handle
 * is closed right before.  What is at `name` is judged first, and nothing
 * is written there until close_file renames the whole content into place. */
extern "C" FILE *Posix_Create_File(struct World *self, const char *name)
{
    struct Posix_World *world = (struct Posix_World *)self;
    FILE *fp;
    int at = Temporary_Parent(world, name);
    int fd;

    if (at < 0)
        return 0;
    if ((fd = Make_New(world, at, MAKE_FILE, 0, 0)) < 0) {
        Release(world, at);
        return 0;
    }
    fp = fdopen(fd, "wb");
    if (!fp) {
        close(fd);
        End_Temporary(world, DROP);
    }
    return fp;
}

/* The mask the process was started with, which the stored modes are
 * given less of, as a file created by the user's own programs would be. */
static mode_t Creation_Mask(void)
{
    mode_t mask = umask(0);

    umask(mask);
    return mask;
}

/* Gives `name` in `at` (`at` itself where `name` is null) the
 * modification time `time`, its access time left alone. */
static int Set_Time(int at, const char *name, const struct Entry_Time *time, int flags)
{
#if defined(SYS_utimensat_time64) && __SIZEOF_LONG__ == 4
    /* The 64-bit call, and the 32-bit one on a kernel before it (5.1):
     * musl's utimensat adds about 900 bytes of stub to find its way
     * between the two. */
    long long wide[4] = {0, UTIME_OMIT, time->seconds, time->nanoseconds};
    long narrow[4] = {0, UTIME_OMIT, (long)time->seconds, (long)time->nanoseconds};

    if (syscall(SYS_utimensat_time64, at, name, wide, flags) == 0)
        return 0;
    if (errno != ENOSYS)
        return -1;
    if (narrow[2] != time->seconds) {
        errno = EOVERFLOW;
        return -1;
    }
    return (int)syscall(SYS_utimensat, at, name, narrow, flags);
#else
    struct timespec times[2];

    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)time->seconds;
    times[1].tv_nsec = (long)time->nanoseconds;
    return name ? utimensat(at, name, times, flags) : futimens(at, times);
#endif
}

extern "C" int Posix_Close_File(struct World *self, FILE *fp, const char *name,
                                const struct File_Attributes *attributes, int keep)
{
    unsigned mode = attributes->mode == QELPAK_MODE_ABSENT ? 0666 : attributes->mode;
    struct Posix_World *world = (struct Posix_World *)self;
    int fd = fileno(fp);
    int failed;
    int why;

    (void)name;
    if (world->mask == (mode_t)-1)
        world->mask = Creation_Mask();
    /* The mode is set once the content is written, so that a file stored
     * without its write bit still got its content; the time last, after
     * the last write. */
    failed = fflush(fp) != 0 ||
             (keep && (fchmod(fd, (mode_t)(mode & QELPAK_MODE_BITS) & ~world->mask) != 0 ||
                       (attributes->time && Set_Time(fd, 0, attributes->time, 0) != 0)));
    why = errno;
    if (fclose(fp) != 0 && !failed) {
        failed = 1;
        why = errno;
    }
    if (temporary_at >= 0) {
        if (End_Temporary(world, keep && !failed ? RENAME : DROP) != 0 && !failed) {
            failed = 1;
            why = errno;
        }
    }
    errno = why;
    return failed;
}

/* A stored target with its '\' separators as '/'; null when it does not
 * fit (the walk allows no more). */
static const char *Host_Target(const char *target, char *host)
{
    unsigned k;

    for (k = 0; target[k]; k++) {
        if (k + 1 >= QELPAK_NAME_BUFFER) {
            errno = ENAMETOOLONG;
            return 0;
        }
        host[k] = target[k] == '\\' ? '/' : target[k];
    }
    host[k] = 0;
    return host;
}

extern "C" int Posix_Make_Link(struct World *self, const char *name, const char *target,
                               const struct Entry_Time *time)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char host[QELPAK_NAME_BUFFER];
    int at = Temporary_Parent(world, name);

    if (at < 0)
        return -1;
    if (!Host_Target(target, host) || Make_New(world, at, MAKE_LINK, host, 0) != 0) {
        Release(world, at);
        return -1;
    }
    /* The link's own time; a temporary's before it takes its name. */
    if (time && Set_Time(at, temporary_direct ? temporary_last : temporary_name, time, AT_SYMLINK_NOFOLLOW) != 0) {
        End_Temporary(world, DROP);
        return -1;
    }
    return End_Temporary(world, RENAME);
}

extern "C" int Posix_Make_Hard_Link(struct World *self, const char *name, const char *existing,
                                    const struct File_Attributes *attributes)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char last[QELPAK_NAME_BUFFER];
    int from = Temporary_Parent(world, existing);
    int at;
    int result = -1;

    (void)attributes; /* the file's own, which it has */
    if (from < 0)
        return -1;
    memcpy(last, temporary_last, sizeof last);
    at = Temporary_Parent(world, name);
    if (at >= 0) {
        result = Make_New(world, at, MAKE_HARD_LINK, last, from);
        if (result == 0)
            result = End_Temporary(world, RENAME_AND_DROP);
        else
            Release(world, at);
    }
    Release(world, from);
    return result;
}

extern "C" int Posix_Set_Directory_Time(struct World *self, const char *name, const struct Entry_Time *time)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char last[QELPAK_NAME_BUFFER];
    int at = world->directory < 0 ? -1 : Parent_Of(world, name, last);
    int fd = at;
    int result;

    if (at >= 0 && last[0]) {
        fd = openat(at, last, DIRECTORY_HANDLE);
        Release(world, at);
    }
    if (fd < 0)
        return -1;
    /* The directory held, never a link in its place. */
    result = Set_Time(fd, ".", time, 0);
    Release(world, fd);
    return result;
}

extern "C" int Posix_Free_Space(struct World *self, struct Free_Space *space)
{
    struct statfs fs;

    (void)self;
    if (statfs(".", &fs) != 0)
        return -1;
    space->block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    space->bytes = (unsigned long long)fs.f_bavail * space->block;
    /* Linux gives the run's user every free file; a file system without
     * a fixed number of files (btrfs) counts none. */
    space->files = fs.f_files ? (unsigned long long)fs.f_ffree : ~0ull;
    return 0;
}

/* The temporary removed, then the signal's own end. */
static void Remove_Temporary(int sig)
{
    int at = temporary_at;

    if (at >= 0)
        unlinkat(at, temporary_direct ? temporary_last : temporary_name, 0);
    /* The action is the default again, and comes once this returns. */
    kill(getpid(), sig);
}

extern "C" void Posix_Catch_Signals(void)
{
    static const unsigned char ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGTERM,
                                           SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
    static struct sigaction catcher;
    struct sigaction old;
    unsigned k;

    catcher.sa_handler = Remove_Temporary;
    catcher.sa_flags = SA_RESETHAND;
    /* One that is ignored stays so: it ends nothing. */
    for (k = 0; k < sizeof ending; k++)
        if (sigaction(ending[k], 0, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(ending[k], &catcher, 0);
}

/* Checking what the kernel copies.  copy_file_range never shows the bytes
 * to the program, and reading them again afterwards costs about half the
 * copy.  So a second thread reads the same range (pread: the stream's
 * position is left alone) and checksums it while the kernel copies, and
 * the copy is kept only when both went through whole.  Should the thread
 * not start, or a read fail, the output is put back as it was and nothing
 * is reported moved: the walk's own loop then reads, checks and writes the
 * content, so a content is never taken unchecked.
 *
 * One thread serves the whole process, one request at a time; it waits on
 * a futex between them and ends with the process.  A futex, not a pipe: a
 * pipe wakes its reader as one that the writer is about to wait for, so
 * the scheduler puts it on the writer's processor, behind the copy it was
 * meant to run beside. */
struct Check_Request {
    int fd;
    int ok;         /* the answer: 1 when the whole range was read */
    off_t at;
    Content_Size size;
    dword checksum; /* the running checksum; continued by the answer */
};

/* 0: not started, 1: running, -1: unavailable for the rest of the run. */
static int check_state;
static struct Check_Request check;
/* Requests posted and answered so far: the futexes the two threads wait on. */
static int check_posted;
static int check_answered;
static byte check_buffer[65536];

#define FUTEX_WAIT_PRIVATE 128
#define FUTEX_WAKE_PRIVATE 129

/* Waits while *word holds `value` (or returns at once, spuriously). */
static void Futex_Wait(int *word, int value)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, 0, 0, 0);
}

static void Futex_Set(int *word, int value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0);
}

static void *Check_Worker(void *unused)
{
    int seen = 0;
    ssize_t got;

    (void)unused;
    for (;;) {
        while (__atomic_load_n(&check_posted, __ATOMIC_ACQUIRE) == seen)
            Futex_Wait(&check_posted, seen);
        seen++;
        check.ok = 1;
        while (check.size > 0 && check.ok) {
            got = pread(check.fd, check_buffer,
                        check.size < sizeof check_buffer ? check.size : sizeof check_buffer, check.at);
            if (got <= 0) {
                check.ok = 0;
            } else {
                check.checksum = Checksum_Update(check.checksum, check_buffer, (size_t)got);
                check.at += got;
                check.size -= (Content_Size)got;
            }
        }
        Futex_Set(&check_answered, seen);
    }
    return 0;
}

static int Start_Checking(void)
{
    pthread_t worker;

    if (!check_state) {
        check_state = -1;
        /* Its tables are made here, before two threads could use them. */
        Checksum_Update(0, check_buffer, 0);
        if (pthread_create(&worker, 0, Check_Worker, 0) == 0) {
            pthread_detach(worker);
            check_state = 1;
        }
    }
    return check_state > 0;
}

/* Set once the kernel has refused to copy between the archive's file
 * system and the target's (EXDEV across file system types, ENOSYS,
 * EOPNOTSUPP or EINVAL where it cannot copy at all): every later content
 * goes through the walk's buffer at once, rather than being read by the
 * checking thread first and then again. */
static int kernel_copy_refused;

/* Moves up to `size` bytes from `in` at *position to `out` in the kernel,
 * in pieces a 32-bit size_t holds; the bytes moved.  A refusal of the
 * kernel's is remembered when it came before any byte moved. */
static Content_Size Kernel_Copy(int in, off_t *position, int out, Content_Size size)
{
    Content_Size done = 0;
    Content_Size left;
    ssize_t moved;

    while (done < size) {
        left = size - done;
        moved = copy_file_range(in, position, out, 0, left > 0x40000000u ? 0x40000000u : (size_t)left, 0);
        if (moved <= 0) {
            if (moved < 0 && done == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
                kernel_copy_refused = 1;
            break;
        }
        done += (Content_Size)moved;
    }
    return done;
}

/* The range [start, start + size) of `in` moved to `out` by the kernel,
 * with its checksum from the thread; 0 when the copy and the check did
 * not both go through whole, with `out` put back where it was. */
static int Checked_Copy(int in, off_t start, int out, Content_Size size, dword *checksum)
{
    off_t position = start;
    off_t written = lseek(out, 0, SEEK_CUR);
    Content_Size done;
    int answered;

    if (written < 0 || !Start_Checking())
        return 0;
    check.fd = in;
    check.at = start;
    check.size = size;
    check.checksum = *checksum;
    Futex_Set(&check_posted, check_posted + 1);
    done = Kernel_Copy(in, &position, out, size);
    while ((answered = __atomic_load_n(&check_answered, __ATOMIC_ACQUIRE)) != check_posted)
        Futex_Wait(&check_answered, answered);
    if (check.ok && done == size) {
        *checksum = check.checksum;
        return 1;
    }
    if (done > 0) {
        /* The walk writes the content from where this copy started. */
        lseek(out, written, SEEK_SET);
        if (ftruncate(out, written) != 0)
            return 0; /* its writes land over the same bytes */
    }
    return 0;
}

/* copy_file_range moves page cache to page cache, as cp does.  The
 * archive stream has read ahead, so its logical position is ftello(), not
 * the descriptor's; seeking there afterwards also drops the read-ahead. */
/* The file under `from`: in a stub the source is the file; elsewhere the
 * one this world opened, and none for a source it did not. */
static FILE *Source_Stream(struct World *self, struct Byte_Source *from)
{
#if !QELPAK_HAS_SOURCE_OPERATIONS
    (void)self;
    return Source_File(from);
#else
    struct File_Source *own = &((struct Posix_World *)self)->source;

    return from == &own->source ? own->file : 0;
#endif
}

extern "C" Content_Size Posix_Copy_Data(struct World *self, struct Byte_Source *source, FILE *to,
                                        Content_Size size, dword *checksum)
{
    FILE *from = Source_Stream(self, source);
    int in;
    int out = fileno(to);
    off_t position;
    off_t start;
    Content_Size done;

    /* Below this the two seeks around the copy cost more than the copy
     * saves, and the seek would drop the read-ahead that holds the next
     * names; the walk's buffer checks such a content on the way. */
    if (size < sizeof archive_buffer || kernel_copy_refused)
        return 0;
    if (!from || (in = fileno(from)) < 0 || out < 0 || fflush(to) != 0)
        return 0;
    start = position = ftello(from);
    if (position < 0)
        return 0;
    if (checksum) {
        if (!Checked_Copy(in, start, out, size, checksum))
            return 0;
        done = size;
    } else {
        done = Kernel_Copy(in, &position, out, size);
    }
    if (done > 0)
        fseeko(from, start + (off_t)done, SEEK_SET); /* a regular file: cannot fail */
    return done;
}

extern "C" void Posix_World_Init(struct Posix_World *world,
                                 struct Byte_Source *(*open_archive)(struct World *self, const char *path))
{
    struct Posix_World initial = POSIX_WORLD_INITIALIZER(open_archive, 0, 0);

    *world = initial;
}

extern "C" void Posix_World_End(struct Posix_World *world)
{
    if (world->directory >= 0)
        close(world->directory);
    world->directory = -1;
}
