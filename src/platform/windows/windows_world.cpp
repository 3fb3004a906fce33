/* Host layer for Windows (x86-64, Windows 7 and later): kernel32 for the
 * file system, msvcrt for the streams the walk reads and writes.
 *
 * Every path handed to kernel32 is absolute and "\\?\"-prefixed, so that
 * Windows neither cuts it at MAX_PATH nor rewrites it (no dropped dots or
 * spaces, no device names): the walk has already refused the names that
 * Windows would read otherwise (names.h, QELPAK_RULES_WINDOWS_HOST).
 *
 * Windows has no openat: a name is resolved from the root each time.  So
 * each directory on the way below the record's is opened by itself, as
 * the object it is (FILE_FLAG_OPEN_REPARSE_POINT), refused when it is a
 * reparse point (a symbolic link, a junction, a mount point), and held
 * open without FILE_SHARE_DELETE while its entry is made: nobody can then
 * rename, remove or replace it until we are done below it.
 *
 * Every failure of the layer sets errno (Windows' own codes mapped to
 * their errno values), and msvcrt sets it for a failed write, so the
 * world's reasons are Errno_Reason's (common/reasons.h), in the Linux
 * stub's words. */
#include "../platform.h"
#include "../common/reasons.h"
#if QELPAK_HAS_BLOCKS
#include "windows_threads.h"
#endif

#include "../../format/byte_source.h"
#include "../../format/layout.h"
#include "../../format/names.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

/* UTF-16 units in a "\\?\" path, its terminator included. */
#define LONG_PATH 32768
/* NTFS's limit on one component, in UTF-16 units. */
#define MAX_COMPONENT 255

struct Windows_World {
    struct World base;
    /* The record's directory, held from when it is made. */
    HANDLE directory;
    /* Units in use of `base_path`: the directory the record's directory is
     * made in, then (once it is made) the record's directory itself.  0
     * before the first is known. */
    unsigned base_length;
    int record_made;
};

static wchar_t base_path[LONG_PATH];
static wchar_t path[LONG_PATH];
static wchar_t scratch[LONG_PATH];

/* Windows' codes for the failures we meet, as the errno values whose
 * words (common/reasons.cpp) the Linux stub tells for the same failure. */
static const struct {
    unsigned short code;
    unsigned char value;
} errors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {1295 /* ERROR_DISK_QUOTA_EXCEEDED */, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_INSUFFICIENT_BUFFER, ENAMETOOLONG},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {681 /* ERROR_STOPPED_ON_SYMLINK */, ELOOP},
    {ERROR_TOO_MANY_LINKS, EMLINK},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NO_UNICODE_TRANSLATION, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
};

/* errno for the failure `code`; one we have no word for is an I/O error. */
static void Set_Errno(DWORD code)
{
    unsigned k;

    for (k = 0; k < sizeof errors / sizeof errors[0]; k++)
        if (errors[k].code == code) {
            errno = errors[k].value;
            return;
        }
    errno = EIO;
}

static void Set_Last_Errno(void) { Set_Errno(GetLastError()); }

/* Is_Separator for the wide characters of the Windows API's paths. */
static int Is_Wide_Separator(wchar_t c) { return c == L'\\' || c == L'/'; }

/* `full` (an absolute path as GetFullPathNameW gives it) as a "\\?\" path
 * in `out`, without trailing separators.  Returns its length; 0 (errno
 * set) when it does not fit. */
static unsigned Long_Form(const wchar_t *full, wchar_t *out)
{
    const wchar_t *prefix = L"\\\\?\\";
    unsigned n = 0;

    if (full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') &&
        full[3] == L'\\') {
        full += 4; /* prefixed already */
    } else if (Is_Wide_Separator(full[0]) && Is_Wide_Separator(full[1])) {
        prefix = L"\\\\?\\UNC\\"; /* \\server\share\... */
        full += 2;
    }
    for (; *prefix; prefix++)
        out[n++] = *prefix;
    for (; *full; full++) {
        if (n + 1 >= LONG_PATH) {
            errno = ENAMETOOLONG;
            return 0;
        }
        out[n++] = Is_Wide_Separator(*full) ? L'\\' : *full;
    }
    while (n > 4 && out[n - 1] == L'\\')
        n--;
    out[n] = 0;
    return n;
}

/* The current directory, as the place the record's directory goes. */
static int Know_Base(struct Windows_World *world)
{
    DWORD n;

    if (world->base_length)
        return 0;
    n = GetCurrentDirectoryW(LONG_PATH, scratch);
    if (n == 0 || n >= LONG_PATH) {
        if (n)
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        Set_Last_Errno();
        return -1;
    }
    world->base_length = Long_Form(scratch, base_path);
    return world->base_length ? 0 : -1;
}

/* `name` (UTF-8) appended to `path` at `at` behind a separator, with '\'
 * between its components.  The offsets of the separators that end its
 * components but the last go to `ends`, their number to *count.  Returns
 * the path's length; 0 with errno set when the name is no UTF-8 or does
 * not fit, when a component is longer than NTFS takes, and (errno 0, as
 * nothing was asked of Windows) when a component is empty. */
static unsigned Append_Name(unsigned at, const char *name, unsigned *ends, unsigned *count)
{
    int got;
    unsigned k;
    unsigned start;

    if (at + 2 >= LONG_PATH) {
        errno = ENAMETOOLONG;
        return 0;
    }
    path[at++] = L'\\';
    got = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, path + at, (int)(LONG_PATH - at));
    if (got <= 0) {
        Set_Last_Errno();
        return 0;
    }
    *count = 0;
    start = at;
    for (k = at;; k++) {
        if (path[k] && !Is_Wide_Separator(path[k]))
            continue;
        if (k == start) {
            errno = 0;
            return 0;
        }
        if (k - start > MAX_COMPONENT) {
            errno = ENAMETOOLONG;
            return 0;
        }
        if (!path[k])
            return k;
        path[k] = L'\\';
        ends[(*count)++] = k;
        start = k + 1;
    }
}

/* Nonzero when the name `p` is a reparse point.  Windows tells it from
 * the handle of one opened with FILE_FLAG_OPEN_REPARSE_POINT as well;
 * Wine opens the target instead, and tells it from the name alone. */
static int Name_Is_Reparse_Point(const wchar_t *p)
{
    DWORD attributes = GetFileAttributesW(p);

    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

/* What is at `p` opened for its attributes alone, as itself: never
 * through a reparse point.  *why is 0, or the errno value of a refusal
 * already known (no attributes to be had, a reparse point); the caller
 * closes the handle.  INVALID_HANDLE_VALUE (errno set) when it cannot be
 * opened at all. */
static HANDLE Open_As_Itself(const wchar_t *p, BY_HANDLE_FILE_INFORMATION *info, int *why)
{
    HANDLE h = CreateFileW(p, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0);

    *why = 0;
    if (h == INVALID_HANDLE_VALUE)
        Set_Last_Errno();
    else if (!GetFileInformationByHandle(h, info))
        *why = EIO;
    else if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || Name_Is_Reparse_Point(p))
        *why = ELOOP;
    return h;
}

/* The directory at `p` opened as itself, never through a reparse point;
 * INVALID_HANDLE_VALUE (errno set) when it is one, or is no directory.
 * Held without FILE_SHARE_DELETE: it stays where it is while open, so the
 * name, asked about once it is open, is that directory's. */
static HANDLE Open_Directory(const wchar_t *p)
{
    BY_HANDLE_FILE_INFORMATION info;
    int why;
    HANDLE h = Open_As_Itself(p, &info, &why);

    if (h == INVALID_HANDLE_VALUE)
        return h;
    if (!why && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        why = ENOTDIR;
    if (why) {
        CloseHandle(h);
        errno = why;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

/* The last component of `p`, a "\\?\" path. */
static const wchar_t *Last_Component(const wchar_t *p)
{
    const wchar_t *last = p;

    for (; *p; p++)
        if (*p == L'\\')
            last = p + 1;
    return last;
}

/* Nonzero when the file or directory open as `h` bears the last component
 * of `path` as its own name, case aside.  Where a volume makes 8.3 short
 * names, "LONGFI~1.TXT" opens "longfilename.txt" and "LONGDI~1" the
 * directory "LongDirectoryName": a file would then be written under, or
 * into, another name than the one announced. */
static int Opened_By_Its_Name(HANDLE h)
{
    DWORD n = GetFinalPathNameByHandleW(h, scratch, LONG_PATH, FILE_NAME_NORMALIZED);

    if (n == 0 || n >= LONG_PATH)
        return 0;
    return CompareStringOrdinal(Last_Component(scratch), -1, Last_Component(path), -1, TRUE) == CSTR_EQUAL;
}

/* A stored name has at most this many components. */
#define MAX_DEPTH (QELPAK_NAME_BUFFER / 2 + 1)

/* The directories between the record's and the last component of `name`:
 * `path` is made the whole path and each of them opened and checked in
 * turn (a directory, no reparse point, named by Windows as the stored name
 * names it), and left open in `held` (their number in *count) until
 * Release.  0 on success; -1 (errno set) otherwise, with nothing left
 * open. */
static int Hold_Parents(struct Windows_World *world, const char *name, HANDLE *held, unsigned *count)
{
    unsigned ends[MAX_DEPTH];
    unsigned components;
    unsigned k;
    unsigned length;

    *count = 0;
    while (*name && *name != '\\' && *name != '/')
        name++; /* the record's own name: `base_path` ends in it */
    if (!*name) {
        errno = 0;
        return -1;
    }
    for (k = 0; k < world->base_length; k++)
        path[k] = base_path[k];
    length = Append_Name(world->base_length, name + 1, ends, &components);
    if (!length)
        return -1;
    for (k = 0; k < components; k++) {
        path[ends[k]] = 0;
        held[k] = Open_Directory(path);
        if (held[k] != INVALID_HANDLE_VALUE && !Opened_By_Its_Name(held[k])) {
            CloseHandle(held[k]);
            held[k] = INVALID_HANDLE_VALUE;
            errno = EEXIST; /* another directory's short name */
        }
        path[ends[k]] = L'\\';
        if (held[k] == INVALID_HANDLE_VALUE) {
            while (k > 0)
                CloseHandle(held[--k]);
            return -1;
        }
    }
    *count = components;
    return 0;
}

static void Release(HANDLE *held, unsigned count)
{
    int saved = errno;

    while (count > 0)
        CloseHandle(held[--count]);
    errno = saved;
}

static int Windows_Make_Directory(struct World *self, const char *name)
{
    struct Windows_World *world = (struct Windows_World *)self;
    HANDLE held[MAX_DEPTH];
    unsigned count;
    unsigned ends[MAX_DEPTH];
    unsigned k;
    unsigned length;
    int result = 0;
    HANDLE h;

    if (!name[0]) {
        errno = 0; /* refused before any call: no reason to tell */
        return -1;
    }
    if (!world->record_made) {
        /* The record's directory: one component, made in the base
         * directory, then held.  Should something else be at its place
         * by the time it is opened, nothing is written at all. */
        if (Know_Base(world) != 0)
            return -1;
        for (k = 0; k < world->base_length; k++)
            path[k] = base_path[k];
        length = Append_Name(world->base_length, name, ends, &count);
        if (!length)
            return -1;
        if (!CreateDirectoryW(path, 0)) {
            Set_Last_Errno();
            return -1;
        }
        world->directory = Open_Directory(path);
        if (world->directory == INVALID_HANDLE_VALUE)
            return -1;
        for (k = 0; k <= length; k++)
            base_path[k] = path[k];
        world->base_length = length;
        world->record_made = 1;
        return 0;
    }
    if (Hold_Parents(world, name, held, &count) != 0)
        return -1;
    if (!CreateDirectoryW(path, 0)) {
        /* One that is there already is taken as it is, when it is a
         * directory that Windows names as the entry does: a reparse point
         * never is one, and is never entered, and a short name leads to
         * another directory. */
        result = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : -1;
        Set_Last_Errno();
        if (result == 1) {
            h = Open_Directory(path);
            if (h != INVALID_HANDLE_VALUE && !Opened_By_Its_Name(h)) {
                CloseHandle(h);
                h = INVALID_HANDLE_VALUE;
            }
            if (h == INVALID_HANDLE_VALUE) {
                errno = EEXIST;
                result = -1;
            } else {
                CloseHandle(h);
            }
        }
    }
    Release(held, count);
    return result;
}

/* 0 when the existing file open as `h`, with the attributes `info`, is
 * one we may replace; otherwise the errno value that tells why not. */
static int Why_Not_Replaced(HANDLE h, const BY_HANDLE_FILE_INFORMATION *info)
{
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EISDIR;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return EEXIST;
    if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return EACCES; /* a read-only file is not replaced */
    if (info->nNumberOfLinks != 1)
        return EMLINK; /* a name planted beside another may be anybody's file */
    if (!Opened_By_Its_Name(h))
        return EEXIST; /* another file's short name: it is not replaced under this one */
    return 0;
}

/* The existing file at `path` opened for writing and emptied, when it is
 * one we may replace: a regular file with one name, not read-only, no
 * reparse point, no device.  It is opened first for its attributes alone,
 * judged by that handle, and only then reopened through the handle for
 * writing: the file judged is the file written, and a refused one is left
 * as it was.  A refusal is told in the words a refusal of Linux's would
 * use. */
static HANDLE Open_Existing(void)
{
    BY_HANDLE_FILE_INFORMATION info;
    int why;
    HANDLE h = Open_As_Itself(path, &info, &why);
    HANDLE w = INVALID_HANDLE_VALUE;

    if (h == INVALID_HANDLE_VALUE)
        return h;
    if (!why)
        why = Why_Not_Replaced(h, &info);
    if (!why) {
        w = ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ, FILE_FLAG_OPEN_REPARSE_POINT);
        if (w == INVALID_HANDLE_VALUE || !SetEndOfFile(w)) {
            Set_Last_Errno();
            why = errno;
        }
    }
    CloseHandle(h);
    if (why) {
        if (w != INVALID_HANDLE_VALUE)
            CloseHandle(w);
        errno = why;
        return INVALID_HANDLE_VALUE;
    }
    return w;
}

/* A stream over the handle `h`, which it then owns; null (the handle
 * closed, errno set) when msvcrt has no room for one. */
static FILE *Stream_Of(HANDLE h, int flags, const char *mode)
{
    int fd = _open_osfhandle((intptr_t)h, flags);
    FILE *fp;

    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return 0;
    }
    fp = _fdopen(fd, mode);
    if (!fp) {
        _close(fd);
        errno = EMFILE;
    }
    return fp;
}

static FILE *Windows_Create_File(struct World *self, const char *name)
{
    struct Windows_World *world = (struct Windows_World *)self;
    HANDLE held[MAX_DEPTH];
    unsigned count;
    HANDLE h;
    DWORD code;

    if (!world->record_made) {
        errno = 0;
        return 0;
    }
    if (Hold_Parents(world, name, held, &count) != 0)
        return 0;
    h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, 0, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        Set_Errno(code);
        /* Something is there: a directory answers "access denied". */
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
            h = Open_Existing();
            /* Nothing there after all: the directory refused the create. */
            if (h == INVALID_HANDLE_VALUE && errno == ENOENT)
                Set_Errno(code);
        }
    }
    Release(held, count);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    return Stream_Of(h, 0, "wb");
}

/* Windows keeps one permission bit of ours: a stored mode that lets no
 * one write the file makes it read-only; any other mode, and none, leaves
 * it as Windows made it.  The attribute is set through the open handle,
 * once the content is written, so that no name is looked up again. */
static int Windows_Close_File(struct World *self, FILE *fp, const char *name,
                              const struct File_Attributes *attributes, int keep)
{
    unsigned mode = keep ? attributes->mode : QELPAK_MODE_ABSENT;
    FILE_BASIC_INFO info;
    int failed = 0;

    (void)self;
    (void)name;
    if (QELPAK_MODE_READ_ONLY(mode, QELPAK_RULES_WINDOWS_HOST)) {
        ZeroMemory(&info, sizeof info); /* zero times: left as they are */
        info.FileAttributes = FILE_ATTRIBUTE_READONLY;
        failed = fflush(fp) != 0;
        if (!failed && !SetFileInformationByHandle((HANDLE)_get_osfhandle(_fileno(fp)), FileBasicInfo,
                                                   &info, sizeof info)) {
            Set_Last_Errno();
            failed = 1;
        }
    }
    return fclose(fp) != 0 || failed;
}

/* Names and small contents are read through the archive stream's buffer. */
static char archive_buffer[65536];

/* The file this process runs, from Windows: args[0] is whatever the
 * starting program put there. */
static FILE *Windows_Open_Own_File(struct World *self, const char *args0)
{
    DWORD n = GetModuleFileNameW(0, scratch, LONG_PATH);
    HANDLE h;
    FILE *fp;

    (void)self;
    (void)args0;
    if (n == 0 || n >= LONG_PATH) {
        if (n)
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        Set_Last_Errno();
        return 0;
    }
    if (!Long_Form(scratch, path))
        return 0;
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE) {
        Set_Last_Errno();
        return 0;
    }
    fp = Stream_Of(h, _O_RDONLY, "rb");
    if (fp)
        setvbuf(fp, archive_buffer, _IOFBF, sizeof archive_buffer);
    return fp;
}

/* Makes `dir` (UTF-8, relative to the current directory or absolute) and
 * its missing parents, and makes it the directory the walk extracts into.
 * The levels that are there already are taken as they are (the user chose
 * them), the last one must be a directory.  0 on success; -1 with errno
 * set. */
static int Make_Target(struct World *self, const char *dir)
{
    struct Windows_World *world = (struct Windows_World *)self;
    DWORD n;
    unsigned length;
    unsigned k;
    unsigned start;
    unsigned root;
    DWORD attributes;

    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir, -1, path, LONG_PATH) <= 0) {
        Set_Last_Errno();
        return -1;
    }
    n = GetFullPathNameW(path, LONG_PATH, scratch, 0);
    if (n == 0 || n >= LONG_PATH) {
        if (n)
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        Set_Last_Errno();
        return -1;
    }
    length = Long_Form(scratch, path);
    if (!length)
        return -1;
    /* Past the root: "\\?\C:\" or "\\?\UNC\server\share\". */
    root = 4;
    for (k = path[4] == L'U' && path[5] == L'N' && path[6] == L'C' && path[7] == L'\\' ? 3 : 1; k > 0; k--) {
        while (path[root] && path[root] != L'\\')
            root++;
        if (path[root])
            root++;
    }
    /* Each level that is missing, the last one included; one that is
     * there already is taken as whatever it is, and the last one checked
     * below. */
    for (start = k = root; k <= length; k++) {
        if (k < length && path[k] != L'\\')
            continue;
        if (k - start > MAX_COMPONENT) {
            errno = ENAMETOOLONG;
            return -1;
        }
        path[k] = 0;
        if (k > start && !CreateDirectoryW(path, 0) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {
            Set_Last_Errno();
            return -1;
        }
        if (k < length)
            path[k] = L'\\';
        start = k + 1;
    }
    /* A drive's root with its separator ("\\?\C:\"): without, the
     * name is the volume's. */
    if (path[length - 1] == L':') {
        path[length] = L'\\';
        path[length + 1] = 0;
    }
    attributes = GetFileAttributesW(path);
    path[length] = 0;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Set_Last_Errno();
        return -1;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    for (k = 0; k <= length; k++)
        base_path[k] = path[k];
    world->base_length = length;
    return 0;
}

/* The archive, opened for --target before its directory is made; the walk
 * then gets that stream. */
static FILE *opened;
static struct File_Source archive_source;

static struct Byte_Source *Open_Archive(struct World *self, const char *args0)
{
    return File_Source_Open(&archive_source, opened ? opened : Windows_Open_Own_File(self, args0));
}

static int Windows_Enter_Target(struct World *self, const char *dir, const char *path)
{
    /* One that cannot be opened is the walk's to report, before anything
     * is made.  After a failure the stub ends, and the stream with it. */
    opened = Windows_Open_Own_File(self, path);
    return opened ? Make_Target(self, dir) : 0;
}

/* No setup program: the stub refuses a file that names one, unless told
 * to leave it be. */
static struct Windows_World host_world = {.base = {.open_archive = Open_Archive,
                                                    .make_directory = Windows_Make_Directory,
                                                    .create_file = Windows_Create_File,
                                                    .copy_data = 0,
                                                    .name_rules = QELPAK_RULES_WINDOWS_HOST,
                                                    .output_closed = 0,
                                                    .close_file = Windows_Close_File,
                                                    .make_link = 0,
                                                    .make_hard_link = 0,
                                                    .set_directory_time = 0,
                                                    .free_space = 0,
                                                    .update = 0,
                                                    .enter_target = Windows_Enter_Target,
                                                    .run_setup = 0,
                                                    .reason = World_Errno_Reason,
#if QELPAK_HAS_BLOCKS
                                                    .threads = &Windows_Threads,
#endif
                                                   },
                                           .directory = INVALID_HANDLE_VALUE,
                                           .base_length = 0,
                                           .record_made = 0};

extern "C" struct World *Platform_Start(void)
{
    /* Failures come back as codes, never as a dialog box waiting for
     * somebody to click it (a drive with no medium, say). */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return &host_world.base;
}
