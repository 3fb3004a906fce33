/* Host layer for Linux and other POSIX systems. */
#include "posix_world.h"

#include "../../format/layout.h"
#include "../platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

/* Archive names use '\' (DOS) or '/'; the host only knows '/'.  Names are
 * at most 255 bytes, so the buffer always holds the whole name. */
static void To_Host_Path(const char *name, char *path)
{
    int k;

    for (k = 0; k < QELPAK_NAME_BUFFER - 1 && name[k]; k++)
        path[k] = name[k] == '\\' ? '/' : name[k];
    path[k] = 0;
}

/* Names and small contents are read through the archive stream's buffer;
 * a large one saves a read per small entry.  One archive is open at a
 * time, so one static buffer serves. */
static char archive_buffer[65536];

extern "C" FILE *Posix_Open_File(const char *path)
{
    FILE *archive = fopen(path, "rb");

    if (archive)
        setvbuf(archive, archive_buffer, _IOFBF, sizeof archive_buffer);
    return archive;
}

/* args[0] names the program as it was typed, which need not be a path to
 * it at all when it was started through PATH; the kernel knows better. */
extern "C" FILE *Posix_Open_Own_File(const char *args0)
{
    FILE *own = Posix_Open_File("/proc/self/exe");

    if (!own)
        own = Posix_Open_File(args0);
    return own;
}

extern "C" int Posix_Make_Directory(const char *name)
{
    char path[QELPAK_NAME_BUFFER];

    if (!name[0])
        return -1;
    To_Host_Path(name, path);
    return mkdir(path, 0777);
}

/* Open the existing file without truncating it first, so that a file we
 * refuse is left as it was.  A file with no write bit at all is read-only
 * for everybody, root included, whose open() would ignore the bits.
 * Anything but a regular file is refused: writing into a FIFO would hang
 * and a device is nothing an archive should write to. */
static int Open_Existing(const char *path)
{
    struct stat st;
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);

    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
        fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* No O_CLOEXEC on the opens below: nothing here starts another program,
 * and musl spends an extra fcntl per open on it. */
extern "C" FILE *Posix_Create_File(const char *name)
{
    char path[QELPAK_NAME_BUFFER];
    FILE *fp;
    int fd;

    To_Host_Path(name, path);
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd < 0 && errno == EEXIST)
        fd = Open_Existing(path);
    if (fd < 0)
        return 0;
    fp = fdopen(fd, "wb");
    if (!fp)
        close(fd);
    return fp;
}

extern "C" const struct World Host_World = {Posix_Open_Own_File, Posix_Make_Directory,
                                            Posix_Create_File};

/* copy_file_range moves page cache to page cache, as cp does.  The
 * archive stream has read ahead, so its logical position is ftello(), not
 * the descriptor's; seeking there afterwards also drops the read-ahead. */
extern "C" dword Platform_Copy_Data(FILE *from, FILE *to, dword size)
{
    int in = fileno(from);
    int out = fileno(to);
    off_t position;
    off_t start;
    ssize_t moved;
    dword done = 0;

    /* Below this the two seeks around the copy cost more than the copy
     * saves, and the seek would drop the read-ahead that holds the next
     * names. */
    if (size < sizeof archive_buffer)
        return 0;
    if (in < 0 || out < 0 || fflush(to) != 0)
        return 0;
    start = position = ftello(from);
    if (position < 0)
        return 0;
    while (done < size) {
        moved = copy_file_range(in, &position, out, 0, size - done, 0);
        if (moved <= 0)
            break;
        done += (dword)moved;
    }
    if (done > 0)
        fseeko(from, start + (off_t)done, SEEK_SET); /* a regular file: cannot fail */
    return done;
}

/* A file size limit must fail the write, not kill the process; so must a
 * reader of our messages that went away (`| head`): the files matter more
 * than the report, and the exit status still tells the outcome.
 *
 * A descriptor 0, 1 or 2 that the parent left closed is taken by /dev/null:
 * otherwise the next open() returns it, and with 1 closed an output file
 * would become standard output, so that our messages land in the file being
 * extracted.  The messages are then lost, as they were going to be. */
extern "C" void Platform_Start(void)
{
    int fd;

    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    for (fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            break;
}
