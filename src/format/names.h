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
 * them, so "a." is "a"), the devices Windows adds (CONIN$, CONOUT$,
 * COM and LPT with a superscript digit), and a name that is not valid
 * UTF-8, which the wide-character API cannot take as it stands. */
#define QELPAK_RULES_WINDOWS 4
/* How Windows judges names: all three. */
#define QELPAK_RULES_WINDOWS_HOST (QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES | QELPAK_RULES_WINDOWS)

/* Nonzero when the `length` bytes at `component` are dots, then nothing but
 * spaces: the current directory or a parent on some host. */
int Is_Dots_Only(const char *component, unsigned length);

/* Nonzero when `name`, judged alone, could reach outside the current
 * directory or mislead the terminal: absolute (leading '\' or '/'), with a
 * drive ("C:"), a component of dots only with or without trailing spaces
 * (".", "..", "...", ".. "), or a control byte (0x01-0x1F, 0x7F). */
int Is_Unsafe_Path(const char *name);

/* Nonzero when the directory record cannot be the one new directory: an
 * unsafe path, or more than one component. */
int Is_Unsafe_Directory_Name(const char *name, unsigned rules);

/* Nonzero when an entry's `name` does not lie inside `directory`, a
 * directory name that Is_Unsafe_Directory_Name passed: it must be the
 * directory's name (compared as the host compares names), one separator
 * and one or more non-empty components, and be no unsafe path.  An empty
 * name is left to the host, where creating it fails. */
int Is_Unsafe_Entry_Name(const char *directory, const char *name, unsigned rules);

/* Nonzero when the `length` bytes at `component` name a DOS device (CON,
 * PRN, AUX, NUL, CLOCK$, COM1-COM9, LPT1-LPT9), with or without an
 * extension and in any case. */
int Is_Dos_Device_Name(const char *component, unsigned length);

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

/* The character to show for a byte of a name: control bytes become '?',
 * so that no printed name can move the cursor or erase a line.  Bytes
 * 0x80 and above stay: they are UTF-8 or a DOS code page. */
char Shown_Character(char c);

#ifdef __cplusplus
}
#endif

#endif
