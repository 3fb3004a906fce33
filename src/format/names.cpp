#include "names.h"

#include "features.h"
#include "layout.h"

static int Is_Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static int Is_Control(char c) { return (c > 0 && c < 0x20) || c == 0x7F; }

static char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

extern "C" char Shown_Character(char c) { return Is_Control(c) ? '?' : c; }

extern "C" int Is_Dots_And_Spaces(const char *component, unsigned length)
{
    unsigned k;
    int dots = 0;

    for (k = 0; k < length; k++) {
        if (component[k] == '.')
            dots = 1;
        else if (component[k] != ' ')
            return 0;
    }
    return dots;
}

/* The part of a component a device is known by: before the extension,
 * trailing spaces aside, as DOS looks at it. */
static unsigned Device_Base(const char *component, unsigned length)
{
    unsigned base = 0;

    while (base < length && component[base] != '.')
        base++;
    while (base > 0 && component[base - 1] == ' ')
        base--;
    return base;
}

/* Whether the `base` bytes at `component` spell, in any case, one of the
 * names of `list` (each ended by a zero byte, the list by an empty one). */
static int Is_Listed(const char *component, unsigned base, const char *list)
{
    unsigned k;

    for (; *list; list += k + 1) {
        for (k = 0; k < base && list[k] && Upper(component[k]) == list[k]; k++)
            ;
        if (k == base && !list[k])
            return 1;
        while (list[k])
            k++;
    }
    return 0;
}

/* The devices of DOS; COM and LPT take a digit from 1 to 9. */
static const char device_names[] = "CON\0PRN\0AUX\0NUL\0CLOCK$\0";
static const char numbered_devices[] = "COM\0LPT\0";

extern "C" int Is_Dos_Device_Name(const char *component, unsigned length)
{
    unsigned base = Device_Base(component, length);

    return Is_Listed(component, base, device_names) ||
           (base == 4 && component[3] >= '1' && component[3] <= '9' &&
            Is_Listed(component, 3, numbered_devices));
}

/* What DOS takes for a separator, a redirection or a wildcard. */
static const char dos_reserved[] = ":|\"<>+,;=[]*?";

extern "C" int Is_Dos_Unsafe_Component(const char *component, unsigned length)
{
    unsigned k;
    unsigned r;
    int dots = 0;

    for (k = 0; k < length; k++) {
        if (component[k] == ' ' || (component[k] == '.' && dots++))
            return 1;
        for (r = 0; dos_reserved[r]; r++)
            if (component[k] == dos_reserved[r])
                return 1;
    }
    return 0;
}

#if QELPAK_HAS_UTF8 /* the DOS stub shows every byte of a code page */
extern "C" unsigned Utf8_Sequence_Length(const char *text, unsigned left)
{
    const unsigned char *p = (const unsigned char *)text;
    unsigned char low = 0x80; /* the second byte's range, which rules out */
    unsigned char high = 0xBF; /* overlong forms, surrogates and > U+10FFFF */
    unsigned length;
    unsigned k;

    if (p[0] < 0x80)
        return 1;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        if (p[0] == 0xE0)
            low = 0xA0;
        if (p[0] == 0xED)
            high = 0x9F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        if (p[0] == 0xF0)
            low = 0x90;
        if (p[0] == 0xF4)
            high = 0x8F;
    } else {
        return 0; /* a continuation byte, C0, C1 or F5 and above */
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (k = 2; k < length; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return length;
}

extern "C" int Is_Valid_Utf8(const char *text, unsigned length)
{
    unsigned at = 0;
    unsigned n;

    while (at < length) {
        n = Utf8_Sequence_Length(text + at, length - at);
        if (!n)
            return 0;
        at += n;
    }
    return 1;
}
#endif

extern "C" int Shown_Sequence(const char *text, unsigned left)
{
#if QELPAK_HAS_UTF8
    const unsigned char *p = (const unsigned char *)text;
    unsigned n;

    if (p[0] >= 0x80) {
        n = Utf8_Sequence_Length(text, left);
        if (!n)
            return -1;
        if ((p[0] == 0xC2 && p[1] < 0xA0) || (p[0] == 0xD8 && p[1] == 0x9C))
            return -2; /* C1 is C2 80 to C2 9F; D8 9C is U+061C, a bidi mark */
        /* A terminal that lays out both directions reorders what follows a
         * bidi control (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069):
         * "a\u202Egpj.sh" shows as "ahs.jpg"; U+2028 and U+2029 break lines. */
        if (p[0] == 0xE2 && ((p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xA8 && p[2] <= 0xAE))) ||
                             (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9)))
            return -3;
        return (int)n;
    }
#else
    (void)left;
#endif
    return Is_Control(*text) ? -1 : 1;
}

#if QELPAK_HAS_WINDOWS_NAMES /* a stub for another system leaves them out */
/* Windows's own devices beyond DOS's, known by the same part of the
 * component: CONIN$ and CONOUT$, and COM and LPT with 0 or a superscript
 * 1, 2 or 3 (U+00B9, U+00B2, U+00B3). */
static const char windows_devices[] = "CONIN$\0CONOUT$\0";

extern "C" int Is_Windows_Unsafe_Component(const char *component, unsigned length)
{
    unsigned base = Device_Base(component, length);
    unsigned k;
    char c;

    if (!Is_Valid_Utf8(component, length))
        return 1;
    for (k = 0; k < length; k++)
        switch (component[k]) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*':
            return 1;
        }
    if (length && (component[length - 1] == '.' || component[length - 1] == ' '))
        return 1;
    if (Is_Listed(component, base, windows_devices))
        return 1;
    c = base == 5 && component[3] == '\xC2' ? component[4] : base == 4 ? component[3] : 0;
    return (c == '0' || c == '\xB9' || c == '\xB2' || c == '\xB3') &&
           Is_Listed(component, 3, numbered_devices);
}

/* The capital of the code point `c` (below U+0800), as Windows folds it;
 * `c` when it has none.  Every capital is below U+0800 too. */
static unsigned Windows_Upper(unsigned c)
{
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) /* Latin-1 */
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    /* Latin Extended-A: pairs, the capital first; from U+0139 to U+0148
     * and from U+0179 to U+017E the capital is odd. */
    if ((c >= 0x100 && c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177))
        return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return c % 2 == 0 ? c - 1 : c;
    if (c == 0x3C2) /* final sigma */
        return 0x3A3;
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) /* Greek */
        return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) /* Cyrillic */
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

extern "C" unsigned Windows_Fold_Character(char *text, unsigned left)
{
    unsigned n = Utf8_Sequence_Length(text, left);
    unsigned c;

    if (n == 1) {
        *text = Upper(*text);
    } else if (n == 2) { /* every letter Windows folds takes two bytes */
        c = Windows_Upper(((unsigned)text[0] & 0x1F) << 6 | ((unsigned)text[1] & 0x3F));
        text[0] = (char)(0xC0 | c >> 6);
        text[1] = (char)(0x80 | (c & 0x3F));
    }
    return n ? n : 1;
}
#endif

/* The rule the `length` bytes at `component` break under `rules`; `whole`
 * also refuses an empty one. */
static enum Name_Rule Component_Rule(const char *start, unsigned length, unsigned rules, int whole)
{
    if (Is_Dots_And_Spaces(start, length))
        return NAME_DOTS;
    if (whole && !length)
        return NAME_EMPTY_COMPONENT;
    if ((rules & QELPAK_RULES_DOS_DEVICES) && Is_Dos_Device_Name(start, length))
        return NAME_DOS_DEVICE;
    if ((rules & QELPAK_RULES_DOS_NAMES) && Is_Dos_Unsafe_Component(start, length))
        return NAME_DOS_MISREAD;
#if QELPAK_HAS_WINDOWS_NAMES
    if ((rules & QELPAK_RULES_WINDOWS) && Is_Windows_Unsafe_Component(start, length))
        return NAME_WINDOWS;
#endif
    return NAME_SAFE;
}

/* The rule `name` breaks as a whole (a leading separator, a drive, a
 * control byte anywhere), else the first component from `from` on that
 * the rules for any component refuse.  `whole` also asks that none be
 * empty. */
static enum Name_Rule Judge(const char *name, const char *from, unsigned rules, int whole)
{
    const char *start;
    enum Name_Rule rule;

    if (Is_Separator(name[0]))
        return NAME_ABSOLUTE;
    if (Is_Letter(name[0]) && name[1] == ':')
        return NAME_DRIVE;
    for (start = name; *start; start++)
        if (Is_Control(*start))
            return NAME_CONTROL;
    do {
        start = from;
        while (*from && !Is_Separator(*from))
            from++;
        rule = Component_Rule(start, (unsigned)(from - start), rules, whole);
    } while (!rule && *from++);
    return rule;
}

extern "C" enum Name_Rule Is_Unsafe_Path(const char *name) { return Judge(name, name, 0, 0); }

extern "C" enum Name_Rule Is_Unsafe_Directory_Name(const char *name, unsigned rules)
{
    const char *p;

    if (!name[0])
        return NAME_SAFE; /* making it fails: it names no new directory */
    for (p = name; *p; p++)
        if (Is_Separator(*p))
            return NAME_SEPARATOR;
    return Judge(name, name, rules, 1);
}

extern "C" enum Name_Rule Is_Unsafe_Entry_Name(const char *directory, const char *name, unsigned rules)
{
    const char *d = directory;
    const char *n = name;

    if (!name[0])
        return NAME_SAFE; /* creating it fails: it names nothing */
    /* The directory's part is the directory's name, judged already; the
     * rest is judged here, in the one pass over it. */
    while (*d && (*d == *n || ((rules & QELPAK_RULES_FOLD_CASE) && Upper(*d) == Upper(*n)))) {
        d++;
        n++;
    }
    if (*d || !Is_Separator(*n))
        return NAME_OUTSIDE;
    return Judge(name, n + 1, rules, 1);
}

#if QELPAK_HAS_LINKS
extern "C" enum Name_Rule Is_Unsafe_Link_Target(const char *link_name, const char *target, unsigned rules)
{
    const char *p;
    const char *start;
    unsigned depth = 0;
    unsigned length;
    int named = 0;
    enum Name_Rule rule;

    if (!target[0])
        return NAME_LINK_EMPTY;
    for (p = target; *p; p++)
        if (p - target >= QELPAK_MAX_LINK_LENGTH)
            return NAME_LINK_TOO_LONG;
    /* "d\lib\l" lies one level below "d": its separators less one. */
    for (p = link_name; *p; p++)
        if (Is_Separator(*p))
            depth++;
    if (depth)
        depth--;
    rule = Judge(target, "", 0, 0); /* a separator or drive in front, a control byte */
    if (rule)
        return rule;
    for (p = target;; p++) {
        start = p;
        while (*p && !Is_Separator(*p))
            p++;
        length = (unsigned)(p - start);
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            if (named)
                return NAME_LINK_LATE_PARENT;
            if (!depth--)
                return NAME_LINK_ABOVE;
        } else if (length > 1 || (length == 1 && *start != '.')) {
            named = 1;
            rule = Component_Rule(start, length, rules, 0);
            if (rule)
                return rule;
        }
        if (!*p)
            return NAME_SAFE;
    }
}
#endif
