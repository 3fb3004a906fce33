#include "posix_stub.h"

#include "posix_world.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

/* With --target the archive is opened before the current directory
 * changes, wherever args[0] pointed; the walk then gets that stream. */
static FILE *opened;

static struct Byte_Source *Open_Archive(struct World *self, const char *args0)
{
    return Posix_Archive_Source(self, opened ? opened : Posix_Open_Own_File(self, args0));
}

static char target_path[4096];

static int Make_Target(const char *dir)
{
    unsigned k;

    for (k = 0; dir[k]; k++) {
        if (k + 1 >= sizeof target_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        target_path[k] = dir[k];
    }
    target_path[k] = 0;
    /* Each level, the last one included, that is missing; one that is
     * there already is entered below as whatever it is. */
    for (k = 1;; k++) {
        if (target_path[k] && !(target_path[k] == '/' && target_path[k - 1] != '/'))
            continue;
        char kept = target_path[k];
        target_path[k] = 0;
        if (mkdir(target_path, 0777) != 0 && errno != EEXIST)
            return -1;
        target_path[k] = kept;
        if (!kept)
            break;
    }
    return chdir(target_path);
}

int Posix_Enter_Target(struct World *self, const char *dir, const char *path)
{
    /* One that cannot be opened is the walk's to report, before anything
     * is made.  After a failure the stub ends, and the stream with it. */
    opened = Posix_Open_Own_File(self, path);
    return opened ? Make_Target(dir) : 0;
}

static char setup_path[2 + 256];

int Posix_Run_Setup(struct World *self, const char *stored, char **args)
{
    struct Posix_World *posix = (struct Posix_World *)self;
    unsigned k = 0;
    unsigned n = 2;

    if (!stored[0]) {
        errno = ENOENT;
        return 127;
    }

    /* The record's own component goes: the program runs inside it. */
    while (stored[k] && stored[k] != '\\' && stored[k] != '/')
        k++;
    setup_path[0] = '.';
    setup_path[1] = '/';
    while (stored[k] && n + 1 < sizeof setup_path) {
        k++;
        setup_path[n++] = stored[k] == '\\' ? '/' : stored[k];
    }
    setup_path[n] = 0;
    args[0] = setup_path;
    if (posix->directory < 0 || fchdir(posix->directory) != 0)
        return errno == ENOENT ? 127 : 126;
    /* The directory handle is the walk's alone, and the signals the walk
     * ignores are the program's to have as they come: an ignored signal
     * would stay ignored across the exec. */
    close(posix->directory);
    posix->directory = -1;
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    execv(setup_path, args);
    return errno == ENOENT || errno == ENOTDIR ? 127 : 126;
}

/* Aligned as its members need, not as the compiler aligns a large object
 * for vector code (32 bytes on x86): the padding would be stub bytes. */
static struct Posix_World host_world __attribute__((aligned(sizeof(void *)))) =
    POSIX_WORLD_INITIALIZER(Open_Archive, Posix_Enter_Target, Posix_Run_Setup);

/* A file size limit must fail the write, not kill the process; so must a
 * reader of our messages that went away (`| head`): the files matter more
 * than the report, and the exit status still tells the outcome.
 *
 * A descriptor 0, 1 or 2 that the parent left closed is taken by /dev/null:
 * otherwise the next open() returns it, and with 1 closed an output file
 * would become standard output, so that our messages land in the file being
 * extracted.  The messages are then lost, as they were going to be; the
 * world says so, for the answers that must not be.
 *
 * Any other signal that would end the process takes the file being
 * written with it, so that no temporary is left behind. */
extern "C" struct World *Platform_Start(void)
{
    int output_closed = fcntl(1, F_GETFD) < 0;
    int fd;

    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    Posix_Catch_Signals();
    for (fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            break;
    host_world.base.output_closed = output_closed;
    return &host_world.base;
}
