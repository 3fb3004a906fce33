#include "posix_stub.h"

#include "posix_world.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

static char target_path[4096];

int Posix_Enter_Target(const char *dir)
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

static char setup_path[2 + 256];

int Posix_Run_Setup(struct World *world, const char *stored, char **args)
{
    struct Posix_World *posix = (struct Posix_World *)world;
    unsigned k = 0;
    unsigned n = 2;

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
