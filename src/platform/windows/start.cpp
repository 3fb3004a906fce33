/* The Windows stub's entry point, in place of the C runtime's start-up
 * code: the command line split into UTF-8 arguments, main run, its status
 * the process's.  msvcrt.dll initialises itself when it is loaded, so its
 * streams are ready; no constructor of ours needs running. */
#include <stdio.h>
#include <windows.h>

extern "C" int Stub_Main(int argc, char **args) __asm__("main");

/* GCC calls this at the start of main on Windows, for the constructors
 * that the C runtime's start-up code would run; there are none. */
extern "C" void __main(void) {}

/* mingw-w64's headers reach stdin, stdout and stderr through the C
 * runtime's __acrt_iob_func, which msvcrt.dll does not have: its import
 * library supplies one of mingw-w64's own.  This one takes its place, so
 * that no code of the toolchain's runtime goes into the stub. */
static FILE *__cdecl Stream_At(unsigned index) { return &__iob_func()[index]; }
extern "C" {
FILE *(__cdecl *__imp___acrt_iob_func)(unsigned) = Stream_At;
}

static int Is_Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

/* Splits the command line `line` as the Microsoft C runtime does for
 * main's arguments, each argument followed by a zero into `text`, and
 * returns their number:
 *  - the program's name runs to the next blank, or when it starts with a
 *    quote, to the next quote, backslashes and all;
 *  - the others are separated by blanks outside quotes; a quote opens or
 *    closes a quoted part and is dropped, "" inside one stands for a
 *    quote;
 *  - 2n backslashes before a quote stand for n, and the quote acts as
 *    one; 2n+1 stand for n and a literal quote; backslashes before
 *    anything else are themselves. */
static int Split_Command_Line(const wchar_t *line, wchar_t *text)
{
    int count = 1;
    int quoted = 0;
    unsigned slashes;

    if (*line == L'"') {
        for (line++; *line && *line != L'"'; line++)
            *text++ = *line;
        if (*line)
            line++;
    } else {
        for (; *line && !Is_Blank(*line); line++)
            *text++ = *line;
    }
    *text++ = 0;
    for (;;) {
        while (Is_Blank(*line))
            line++;
        if (!*line)
            return count;
        count++;
        quoted = 0;
        while (*line && (quoted || !Is_Blank(*line))) {
            for (slashes = 0; *line == L'\\'; line++)
                slashes++;
            if (*line != L'"') {
                for (; slashes > 0; slashes--)
                    *text++ = L'\\';
                if (*line && (quoted || !Is_Blank(*line)))
                    *text++ = *line++;
                continue;
            }
            for (; slashes >= 2; slashes -= 2)
                *text++ = L'\\';
            if (slashes) {
                *text++ = L'"';
            } else if (quoted && line[1] == L'"') {
                *text++ = L'"';
                line++;
            } else {
                quoted = !quoted;
            }
            line++;
        }
        *text++ = 0;
    }
}

extern "C" void __stdcall Windows_Start(void)
{
    const wchar_t *line = GetCommandLineW();
    HANDLE heap = GetProcessHeap();
    SIZE_T units = (SIZE_T)lstrlenW(line) + 2;
    wchar_t *wide = (wchar_t *)HeapAlloc(heap, 0, units * sizeof(wchar_t));
    /* At most 3 bytes of UTF-8 for each unit, and a zero per argument. */
    char *text = (char *)HeapAlloc(heap, 0, units * 4);
    char **args = (char **)HeapAlloc(heap, 0, (units / 2 + 2) * sizeof(char *));
    const wchar_t *from;
    char *to;
    int argc;
    int k;
    int status = 1;
    int got;

    if (wide && text && args) {
        argc = Split_Command_Line(line, wide);
        from = wide;
        to = text;
        for (k = 0; k < argc; k++) {
            got = WideCharToMultiByte(CP_UTF8, 0, from, -1, to, (int)(text + units * 4 - to), 0, 0);
            if (got <= 0)
                got = 1, *to = 0;
            args[k] = to;
            to += got;
            from += lstrlenW(from) + 1;
        }
        args[argc] = 0;
        status = Stub_Main(argc, args);
    }
    /* msvcrt's streams are written out here, not by ExitProcess. */
    fflush(0);
    ExitProcess((UINT)status);
}
