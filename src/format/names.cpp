#include "names.h"

static int Is_Separator(char c) { return c == '\\' || c == '/'; }

static int Is_Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static int Is_Control(char c) { return (c > 0 && c < 0x20) || c == 0x7F; }

static char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

extern "C" char Shown_Character(char c) { return Is_Control(c) ? '?' : c; }

/* Dots, then nothing but spaces: DOS drops the trailing spaces, and the
 * systems that keep them still let no archive make such a name. */
extern "C" int Is_Dots_Only(const char *component, unsigned length)
{
    unsigned k = 0;

    while (k < length && component[k] == '.')
        k++;
    if (k == 0)
        return 0;
    while (k < length && component[k] == ' ')
        k++;
    return k == length;
}

static const char *const device_names[] = {"CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1",
                                           "COM2", "COM3", "COM4", "COM5", "COM6",   "COM7",
                                           "COM8", "COM9", "LPT1", "LPT2", "LPT3",   "LPT4",
                                           "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",   0};

extern "C" int Is_Dos_Device_Name(const char *component, unsigned length)
{
    unsigned base = 0;
    unsigned d;
    unsigned k;

    /* DOS looks at the part before the extension, trailing spaces aside. */
    while (base < length && component[base] != '.')
        base++;
    while (base > 0 && component[base - 1] == ' ')
        base--;
    for (d = 0; device_names[d]; d++) {
        for (k = 0; k < base && device_names[d][k] && Upper(component[k]) == device_names[d][k]; k++)
            ;
        if (k == base && !device_names[d][k])
            return 1;
    }
    return 0;
}

/* The components from `name` on, in one pass: a control byte anywhere, or
 * a component that the rules for any component refuse.  `whole` also asks
 * that none be empty. */
static int Has_Unsafe_Component(const char *name, unsigned rules, int whole)
{
    const char *start;

    for (;;) {
        start = name;
        for (; *name && !Is_Separator(*name); name++)
            if (Is_Control(*name))
                return 1;
        if (Is_Dots_Only(start, (unsigned)(name - start)))
            return 1;
        if (whole && name == start)
            return 1;
        if ((rules & QELPAK_RULES_DOS_DEVICES) && Is_Dos_Device_Name(start, (unsigned)(name - start)))
            return 1;
        if (!*name)
            return 0;
        name++;
    }
}

/* A leading separator or a drive: the name is not relative. */
static int Is_Anchored(const char *name)
{
    return Is_Separator(name[0]) || (Is_Letter(name[0]) && name[1] == ':');
}

extern "C" int Is_Unsafe_Path(const char *name)
{
    return Is_Anchored(name) || Has_Unsafe_Component(name, 0, 0);
}

extern "C" int Is_Unsafe_Directory_Name(const char *name, unsigned rules)
{
    const char *p;

    if (!name[0])
        return 0; /* making it fails: it names no new directory */
    for (p = name; *p; p++)
        if (Is_Separator(*p))
            return 1;
    return Is_Anchored(name) || Has_Unsafe_Component(name, rules, 1);
}

extern "C" int Is_Unsafe_Entry_Name(const char *directory, const char *name, unsigned rules)
{
    const char *d = directory;
    const char *n = name;

    if (!name[0])
        return 0; /* creating it fails: it names nothing */
    if (Is_Anchored(name))
        return 1;
    /* The directory's part is the directory's name, judged already; the
     * rest is judged here, in the one pass over it. */
    while (*d && (*d == *n || ((rules & QELPAK_RULES_FOLD_CASE) && Upper(*d) == Upper(*n)))) {
        d++;
        n++;
    }
    if (*d || !Is_Separator(*n))
        return 1;
    return Has_Unsafe_Component(n + 1, rules, 1);
}
