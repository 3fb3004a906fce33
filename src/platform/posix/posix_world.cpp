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

extern "C" int Posix_Make_Directory(struct World *self, const char *name)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char last[QELPAK_NAME_BUFFER];
    int at;
    int result;

    if (!name[0]) {
        errno = 0; /* refused before any call: no reason to tell */
        return -1;
    }
    if (world->directory < 0) {
        /* The record's directory: one component, made in the current
         * directory, then held.  Should something else be at its place
         * by the time it is opened, nothing is written at all. */
        if (mkdir(name, 0777) != 0)
            return -1;
        world->directory = open(name, DIRECTORY_HANDLE);
        return world->directory < 0 ? -1 : 0;
    }
    at = Parent_Of(world, name, last);
    if (at < 0)
        return -1;
    result = mkdirat(at, last, 0777);
    if (result != 0) {
        /* One that is there already is taken as it is, when it is a
         * directory: a symbolic link is never one, and is never entered. */
        struct stat st;
        result = errno == EEXIST && fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode)
                     ? 1
                     : -1;
    }
    Release(world, at);
    return result;
}

/* Open the existing file without truncating it first, so that a file we
 * refuse is left as it was.  A file without its owner's write bit is
 * read-only for everybody, root included, whose open() would ignore the
 * bits: every file here was made by this run, so its owner is whoever runs
 * it, and --check and verify can tell from the stored mode alone.
 * Anything but a regular file is refused: writing into a FIFO would hang
 * and a device is nothing an archive should write to; a symbolic link is
 * never followed, and a file that has other names (a hard link planted in
 * the new directory) may be anybody's. */
static int Open_Existing(int at, const char *name)
{
    struct stat st;
    int fd = openat(at, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    int why = 0;

    if (fd < 0)
        return -1;
    /* A refusal of ours is told in the words a refusal of the system's
     * would use. */
    if (fstat(fd, &st) != 0)
        why = errno;
    else if (!S_ISREG(st.st_mode))
        why = EEXIST;
    else if ((st.st_mode & S_IWUSR) == 0)
        why = EACCES;
    else if (st.st_nlink != 1)
        why = EMLINK;
    else if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0)
        why = errno;
    if (why) {
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

/* No O_CLOEXEC on the opens here, on which musl spends an extra fcntl per
 * open: the one program started (the setup program, posix_stub.cpp) is
 * started after the walk has closed every file and the directory handle
 * is closed right before. */
extern "C" FILE *Posix_Create_File(struct World *self, const char *name)
{
    struct Posix_World *world = (struct Posix_World *)self;
    char last[QELPAK_NAME_BUFFER];
    FILE *fp;
    int at;
    int fd = -1;

    if (world->directory < 0) {
        errno = 0;
        return 0;
    }
    at = Parent_Of(world, name, last);
    if (at >= 0 && !last[0])
        errno = 0; /* no name below the directory: refused before any call */
    if (at >= 0 && last[0]) {
        fd = openat(at, last, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST)
            fd = Open_Existing(at, last);
    }
    Release(world, at);
    if (fd < 0)
        return 0;
    fp = fdopen(fd, "wb");
    if (!fp)
        close(fd);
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

extern "C" int Posix_Close_File(struct World *self, FILE *fp, const char *name,
                                const struct File_Attributes *attributes, int keep)
{
    unsigned mode = keep ? attributes->mode : QELPAK_MODE_ABSENT;
    struct Posix_World *world = (struct Posix_World *)self;
    int failed = 0;

    (void)name;
    if (mode != QELPAK_MODE_ABSENT) {
        if (world->mask == (mode_t)-1)
            world->mask = Creation_Mask();
        /* Written first, so that a file stored without its write bit
         * still got its content. */
        failed = fflush(fp) != 0 || fchmod(fileno(fp), (mode_t)(mode & QELPAK_MODE_BITS) & ~world->mask) != 0;
    }
    return fclose(fp) != 0 || failed;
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
    dword size;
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
                check.size -= (dword)got;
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

/* A copy_file_range that moved nothing: a refusal of the kernel's is
 * remembered when it came before any byte moved. */
static void Note_Copy_Stopped(ssize_t moved, dword done)
{
    if (moved < 0 && done == 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
        kernel_copy_refused = 1;
}

/* The range [start, start + size) of `in` moved to `out` by the kernel,
 * with its checksum from the thread; 0 when the copy and the check did
 * not both go through whole, with `out` put back where it was. */
static int Checked_Copy(int in, off_t start, int out, dword size, dword *checksum)
{
    off_t position = start;
    off_t written = lseek(out, 0, SEEK_CUR);
    ssize_t moved;
    dword done = 0;
    int answered;

    if (written < 0 || !Start_Checking())
        return 0;
    check.fd = in;
    check.at = start;
    check.size = size;
    check.checksum = *checksum;
    Futex_Set(&check_posted, check_posted + 1);
    while (done < size) {
        moved = copy_file_range(in, &position, out, 0, size - done, 0);
        if (moved <= 0) {
            Note_Copy_Stopped(moved, done);
            break;
        }
        done += (dword)moved;
    }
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
                                        Content_Size whole, dword *checksum)
{
    /* One call moves at most 4 GiB; the walk's loop asks again. */
    dword size = whole > 0xFFFFFFFFu ? 0xFFFFFFFFu : (dword)whole;
    FILE *from = Source_Stream(self, source);
    int in;
    int out = fileno(to);
    off_t position;
    off_t start;
    ssize_t moved;
    dword done = 0;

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
    }
    while (done < size) {
        moved = copy_file_range(in, &position, out, 0, size - done, 0);
        if (moved <= 0) {
            Note_Copy_Stopped(moved, done);
            break;
        }
        done += (dword)moved;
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
