/* The rules on stored names that keep an extraction inside the directory
 * it announces.  Pure functions of the names, in plain C, so that every
 * stub, the walk in `qelpak extract`, `verify`, `create` and `attach` judge
 * a name the same way.  '\' and '/' both separate components, as on DOS.
 */
#ifndef QELPAK_FORMAT_NAMES_H
#define QELPAK_FORMAT_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

/* How the host the name is judged for compares and opens names. */
#define QELPAK_RULES_FOLD_CASE 1   /* ASCII case is ignored (DOS) */
#define QELPAK_RULES_DOS_DEVICES 2 /* CON, NUL, COM1 ... open a device */
/* Windows: the reserved characters <>:"|?* (':' also opens an alternate
 * data stream), a component ending in a dot or a space (Windows drops
 * them, so "a." is "a"), the devices Windows adds (CONIN$, CONOUT$, COM0,
 * LPT0, COM and LPT with a superscript digit), and a name that is not
 * valid UTF-8, which the wide-character API cannot take as it stands. */
#define QELPAK_RULES_WINDOWS 4
/* DOS: a component that DOS reads as another name or as more than a name:
 * a space anywhere (DOS drops it: "A B" is made as "AB"), a second dot,
 * or one of the characters :|"<>+,;=[]*? (separators, redirections and
 * wildcards to DOS).  Case folding and 8.3 truncation are left to
 * warnings: DOS makes the file the name says, only spelt shorter. */
#define QELPAK_RULES_DOS_NAMES 8
/* How Windows judges names. */
#define QELPAK_RULES_WINDOWS_HOST (QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES | QELPAK_RULES_WINDOWS)
/* How DOS judges names. */
#define QELPAK_RULES_DOS_HOST (QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES | QELPAK_RULES_DOS_NAMES)

/* Which rule an unsafe name breaks: what the checks below return, 0 for
 * none, so that a caller asking only whether a name is safe reads them as
 * truth values and the tool says why in words of its own. */
enum Name_Rule {
    NAME_SAFE,
    NAME_ABSOLUTE,        /* a leading separator */
    NAME_DRIVE,           /* a drive letter and ':' in front */
    NAME_CONTROL,         /* a control byte (0x01-0x1F, 0x7F), anywhere in the name */
    NAME_DOTS,            /* a component of dots and spaces only */
    NAME_EMPTY_COMPONENT, /* an empty component: two separators in a row, or one at the end */
    NAME_OUTSIDE,         /* an entry not below the directory record's directory */
    NAME_SEPARATOR,       /* a directory record of more than one component */
    NAME_DOS_DEVICE,      /* a component that names a DOS device (QELPAK_RULES_DOS_DEVICES) */
    NAME_DOS_MISREAD,     /* a component DOS reads as another name (QELPAK_RULES_DOS_NAMES) */
    NAME_WINDOWS,         /* a component Windows refuses or changes (QELPAK_RULES_WINDOWS) */
    /* A symbolic link's target (Is_Unsafe_Link_Target) beyond the rules
     * above, which it is judged by too: */
    NAME_LINK_EMPTY,      /* no target at all */
    NAME_LINK_TOO_LONG,   /* over QELPAK_MAX_LINK_LENGTH bytes */
    NAME_LINK_ZERO,       /* a zero byte inside the stored target */
    NAME_LINK_LATE_PARENT, /* a ".." after another component */
    NAME_LINK_ABOVE       /* more ".." than the link lies below the directory record */
};

/* Nonzero when the `length` bytes at `component` are dots and spaces only,
 * in any order, with at least one dot (".", "..", " ..", ". .", ".. "):
 * DOS drops the spaces and takes what is left for the current directory
 * or a parent, so no host lets an archive make such a name. */
int Is_Dots_And_Spaces(const char *component, unsigned length);

/* The rule `name`, judged alone, breaks where it could reach outside the
 * current directory or mislead the terminal: absolute (leading '\' or
 * '/'), with a drive ("C:"), a control byte (0x01-0x1F, 0x7F) anywhere, or
 * a component of dots and spaces only (Is_Dots_And_Spaces).  NAME_SAFE
 * when it breaks none.  Where a name breaks rules of several components,
 * a control byte is told first, then the first component's rule. */
enum Name_Rule Is_Unsafe_Path(const char *name);

/* The rule the directory record breaks where it cannot be the one new
 * directory (NAME_SAFE when it can): more than one component
 * (NAME_SEPARATOR, before all else), an unsafe path, or a name the host's
 * rules refuse. */
enum Name_Rule Is_Unsafe_Directory_Name(const char *name, unsigned rules);

/* The rule an entry's `name` breaks where it does not lie inside
 * `directory`, a directory name that Is_Unsafe_Directory_Name passed: it
 * must be the directory's name (compared as the host compares names), one
 * separator and one or more non-empty components, and be no unsafe path.
 * NAME_SAFE when it does.  An empty name is left to the host, where
 * creating it fails. */
enum Name_Rule Is_Unsafe_Entry_Name(const char *directory, const char *name, unsigned rules);

/* The rule `target`, the target of a symbolic link stored as
 * `link_name` (an entry name that Is_Unsafe_Entry_Name passed), breaks
 * where following it could lead outside the directory record's
 * directory, NAME_SAFE when it cannot: it must not be empty, be at most
 * QELPAK_MAX_LINK_LENGTH bytes, hold a control byte, or start with a
 * separator or a drive.  Split at '\' and '/', its empty and "."
 * components are passed over; ".." may come only before every other
 * component, and no more often than the link's own directory lies below
 * the record's ("d\lib\l": once); every other component is judged as
 * an entry name's is under `rules`.  Since no ".." follows a component,
 * each link resolves downwards from its own directory, which the run
 * made and never follows, so no chain of links leaves the record's
 * directory either. */
enum Name_Rule Is_Unsafe_Link_Target(const char *link_name, const char *target, unsigned rules);

/* Nonzero when the `length` bytes at `component` name a DOS device (CON,
 * PRN, AUX, NUL, CLOCK$, COM1-COM9, LPT1-LPT9), with or without an
 * extension and in any case. */
int Is_Dos_Device_Name(const char *component, unsigned length);

/* Nonzero when the `length` bytes at `component` are one that DOS reads
 * as another name (QELPAK_RULES_DOS_NAMES above). */
int Is_Dos_Unsafe_Component(const char *component, unsigned length);

/* Nonzero when the `length` bytes at `component` are one that Windows
 * alone refuses or changes (QELPAK_RULES_WINDOWS above); the DOS devices
 * are Is_Dos_Device_Name's. */
int Is_Windows_Unsafe_Component(const char *component, unsigned length);

/* Nonzero when the `length` bytes at `text` are well-formed UTF-8: no
 * stray continuation byte, no overlong form, no surrogate, nothing past
 * U+10FFFF. */
int Is_Valid_Utf8(const char *text, unsigned length);

/* The length (1 to 4) of the well-formed UTF-8 sequence at `text`, of
 * which `left` bytes (at least one) are there; 0 when it is none. */
unsigned Utf8_Sequence_Length(const char *text, unsigned left);

/* Folds the character at `text` (of which `left` bytes, at least one, are
 * there) in place as Windows ignores case: ASCII, Latin-1, Latin
 * Extended-A, Greek and Cyrillic letters become their capitals, each in
 * as many bytes as before, so a folded name keeps its length and its
 * separators' places.  A byte that is no part of a well-formed sequence
 * stays as it is.  Returns the length of what was looked at (at least 1).
 * Not in a stub without QELPAK_HAS_WINDOWS_NAMES (format/features.h). */
unsigned Windows_Fold_Character(char *text, unsigned left);

/* The character to show for a byte of a name, judged alone: control bytes
 * become '?'.  All of the rule on DOS, whose code pages give every byte
 * from 0x80 up a glyph and whose console acts on none of them. */
char Shown_Character(char c);

/* How the character at `text` (of which `left` bytes, at least one, are
 * there) is shown: a positive length when its bytes are printed as they
 * are, minus the length when they are printed as one '?'.  A control byte,
 * a C1 control (U+0080-U+009F, which an 8-bit terminal reads as CSI and
 * the like), a bidi control or line separator (which reorder or break
 * what the terminal shows) and each byte that is no part of a well-formed
 * UTF-8 sequence are shown as '?', so no printed name can move the cursor,
 * erase a line or show another name's letters in another order.  Without
 * QELPAK_HAS_UTF8 (DOS), Shown_Character's rule alone. */
int Shown_Sequence(const char *text, unsigned left);

#ifdef __cplusplus
}
#endif

/* Nonzero for a byte that separates components (either of the two).  A
 * copy in each file that calls it, as each had its own before. */
static inline int Is_Separator(char c) { return c == '\\' || c == '/'; }

#endif
