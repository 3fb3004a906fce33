#include "layout.h"

static int Is_Separator(char c) { return c == '\\' || c == '/'; }

static int Is_Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

extern "C" int Is_Unsafe_Path(const char *name)
{
    const char *start;

    if (Is_Separator(name[0]))
        return 1;
    if (Is_Letter(name[0]) && name[1] == ':')
        return 1;
    while (*name) {
        start = name;
        while (*name && !Is_Separator(*name))
            name++;
        if (name - start == 2 && start[0] == '.' && start[1] == '.')
            return 1;
        if (*name)
            name++;
    }
    return 0;
}
