// The Windows host layer alone, for windows_host_test: the World of
// windows_world.cpp asked to do what the arguments say, one operation
// each, and one line printed for each ("NAME: 0", or "NAME: -1 REASON"),
// so that a test sees what the layer makes of links, copies, times, free
// space and --update without a walk or an archive in front of it.
//
//   update                        the world's update flag set
//   dir|NAME                      make_directory
//   file|NAME|CONTENT|MODE|TIME|KEEP   create_file, the content, close_file
//   link|NAME|TARGET|TIME         make_link
//   hard|NAME|EXISTING|MODE|TIME  make_hard_link
//   dirtime|NAME|TIME             set_directory_time
//   free                          free_space: "free: 1 BLOCK" when known
//
// MODE is octal, "-" for none; TIME is SECONDS.NANOSECONDS, "-" for none;
// KEEP is 0 or 1.
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The fields of one argument, split at '|' in place.
int split(char *arg, char **fields, int most)
{
    int n = 0;
    fields[n++] = arg;
    for (char *c = arg; *c && n < most; c++)
        if (*c == '|') {
            *c = 0;
            fields[n++] = c + 1;
        }
    return n;
}

const Entry_Time *time_of(const char *text, Entry_Time *time)
{
    if (!strcmp(text, "-"))
        return nullptr;
    char *end = nullptr;
    time->seconds = _strtoi64(text, &end, 10);
    time->nanoseconds = *end == '.' ? (dword)strtoul(end + 1, nullptr, 10) : 0;
    return time;
}

unsigned mode_of(const char *text) { return strcmp(text, "-") ? (unsigned)strtoul(text, nullptr, 8) : QELPAK_MODE_ABSENT; }

void report(World *world, const char *op, const char *name, int result)
{
    const char *why = result < 0 ? world->reason(world) : nullptr;
    printf("%s %s: %d%s%s\n", op, name, result, why ? " " : "", why ? why : "");
}

}  // namespace

int main(int argc, char **args)
{
    World *world = Platform_Start();
    // The program's name for the layer's notes, as the stub gives it.
    world->open_archive(world, args[0]);
    for (int k = 1; k < argc; k++) {
        char *f[8] = {};
        const int n = split(args[k], f, 8);
        Entry_Time time;
        File_Attributes attributes;
        if (!strcmp(f[0], "update")) {
            world->update = 1;
        } else if (!strcmp(f[0], "dir") && n == 2) {
            report(world, "dir", f[1], world->make_directory(world, f[1]));
        } else if (!strcmp(f[0], "file") && n == 6) {
            FILE *fp = world->create_file(world, f[1]);
            if (!fp) {
                report(world, "file", f[1], -1);
                continue;
            }
            fputs(f[2], fp);
            attributes.mode = mode_of(f[3]);
            attributes.time = time_of(f[4], &time);
            const int failed = world->close_file(world, fp, f[1], &attributes, atoi(f[5]));
            report(world, "file", f[1], failed ? -1 : 0);
        } else if (!strcmp(f[0], "link") && n == 4) {
            report(world, "link", f[1], world->make_link(world, f[1], f[2], time_of(f[3], &time)));
        } else if (!strcmp(f[0], "hard") && n == 5) {
            attributes.mode = mode_of(f[3]);
            attributes.time = time_of(f[4], &time);
            report(world, "hard", f[1], world->make_hard_link(world, f[1], f[2], &attributes));
        } else if (!strcmp(f[0], "dirtime") && n == 3) {
            report(world, "dirtime", f[1], world->set_directory_time(world, f[1], time_of(f[2], &time)));
        } else if (!strcmp(f[0], "free") && n == 1) {
            Free_Space space;
            if (world->free_space(world, &space) != 0)
                report(world, "free", "", -1);
            else
                printf("free: %d %lu\n", space.bytes > 0 && space.files == ~0ull, space.block);
        } else {
            printf("unknown operation %s\n", f[0]);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
