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
#include "../../extractor/extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

/* UTF-16 units in a "\\?\" path, its terminator included. */
#define LONG_PATH 32768
/* NTFS's limit on one component, in UTF-16 units. */
#define MAX_COMPONENT 255
/* A stored name has at most this many components. */
#define MAX_DEPTH (QELPAK_NAME_BUFFER / 2 + 1)

struct Windows_World {
    struct World base;
    /* The record's directory, held from when it is made. */
    HANDLE directory;
    /* Units in use of `base_path`: the directory the record's directory is
     * made in, then (once it is made) the record's directory itself.  0
     * before the first is known. */
    unsigned base_length;
    int record_made;
    /* Nonzero once the note that links are made as copies is out. */
    int copies_said;
    /* The directories on the way to the file being written, held from
     * create_file to close_file, and that file's temporary. */
    HANDLE held[MAX_DEPTH];
    unsigned held_count;
    HANDLE temporary;
    /* args[0], for the program's name in a note. */
    const char *program;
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

/* What is at `p` opened for `access` (its attributes), as itself: never
 * through a reparse point.  *why is 0, or the errno value of a refusal
 * already known (no attributes to be had, a reparse point); the caller
 * closes the handle.  INVALID_HANDLE_VALUE (errno set) when it cannot be
 * opened at all. */
static HANDLE Open_As_Itself(const wchar_t *p, DWORD access, BY_HANDLE_FILE_INFORMATION *info, int *why)
{
    HANDLE h = CreateFileW(p, access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING,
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
static HANDLE Open_Directory(const wchar_t *p, DWORD access)
{
    BY_HANDLE_FILE_INFORMATION info;
    int why;
    HANDLE h = Open_As_Itself(p, access, &info, &why);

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

/* The directories between the record's and the last component of `name`:
 * `path` is made the whole path and each of them opened and checked in
 * turn (a directory, no reparse point, named by Windows as the stored name
 * names it), and left open in `held` (their number in *count) until
 * Release.  0 on success; -1 (errno set) otherwise, with nothing left
 * open. */
/* `path` made the record's directory and `rest`, the stored name behind
 * the record's component: Append_Name's result. */
static unsigned Whole_Path(struct Windows_World *world, const char *rest, unsigned *ends, unsigned *count)
{
    unsigned k;

    for (k = 0; k < world->base_length; k++)
        path[k] = base_path[k];
    return Append_Name(world->base_length, rest, ends, count);
}

static int Hold_Parents(struct Windows_World *world, const char *name, HANDLE *held, unsigned *count)
{
    unsigned ends[MAX_DEPTH];
    unsigned components;
    unsigned k;

    *count = 0;
    while (*name && *name != '\\' && *name != '/')
        name++; /* the record's own name: `base_path` ends in it */
    if (!*name) {
        errno = 0;
        return -1;
    }
    if (!Whole_Path(world, name + 1, ends, &components))
        return -1;
    for (k = 0; k < components; k++) {
        path[ends[k]] = 0;
        held[k] = Open_Directory(path, FILE_READ_ATTRIBUTES);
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
            /* --update takes one that is there, as any directory inside
             * it is taken. */
            result = world->base.update && GetLastError() == ERROR_ALREADY_EXISTS ? 1 : -1;
            Set_Last_Errno();
            if (result < 0)
                return -1;
        }
        world->directory = Open_Directory(path, FILE_READ_ATTRIBUTES);
        if (world->directory != INVALID_HANDLE_VALUE && result == 1 && !Opened_By_Its_Name(world->directory)) {
            CloseHandle(world->directory);
            world->directory = INVALID_HANDLE_VALUE;
            errno = EEXIST;
        }
        if (world->directory == INVALID_HANDLE_VALUE)
            return -1;
        for (k = 0; k <= length; k++)
            base_path[k] = path[k];
        world->base_length = length;
        world->record_made = 1;
        return result;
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
            h = Open_Directory(path, FILE_READ_ATTRIBUTES);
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
static int Why_Not_Replaced(HANDLE h, const BY_HANDLE_FILE_INFORMATION *info, int update)
{
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EISDIR;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return EEXIST;
    if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return EACCES; /* a read-only file is not replaced */
    /* Under --update an earlier run made the archive's own second names;
     * a replacement is renamed over the name, never written into it. */
    if (info->nNumberOfLinks != 1 && !update)
        return EMLINK; /* a name planted beside another may be anybody's file */
    if (!Opened_By_Its_Name(h))
        return EEXIST; /* another file's short name: it is not replaced under this one */
    return 0;
}

/* What is at `path`, judged before anything is written for it: 0 when
 * nothing is, or a file we may replace (a regular file with one name,
 * not read-only, no reparse point, no device, named by Windows as the
 * entry names it), and with `links` a symbolic link to a file as well;
 * otherwise -1, errno telling why not.  It is only looked at: a refused
 * one is left as it was. */
static int Judge_Existing(int links, int update)
{
    BY_HANDLE_FILE_INFORMATION info;
    int why;
    HANDLE h = Open_As_Itself(path, FILE_READ_ATTRIBUTES, &info, &why);

    if (h == INVALID_HANDLE_VALUE)
        return errno == ENOENT ? 0 : -1;
    if (why == ELOOP && links && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        why = 0;
    else if (!why)
        why = Why_Not_Replaced(h, &info, update);
    CloseHandle(h);
    errno = why;
    return why ? -1 : 0;
}

/* A temporary beside `path`'s last component, in `temporary`: ".qelpak",
 * eight hex digits and a dot.  No entry has such a name (the walk refuses
 * a component ending in a dot under Windows' rules, as Windows drops the
 * dot), and only a "\\?\" path keeps it.  0, or -1 (errno set) where it
 * does not fit. */
static wchar_t temporary[LONG_PATH];
static DWORD serial;

static int Next_Temporary(void)
{
    unsigned n = (unsigned)(Last_Component(path) - path);
    unsigned k;
    DWORD x;
    const wchar_t *stem = L".qelpak";

    if (n + 17 >= LONG_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (k = 0; k < n; k++)
        temporary[k] = path[k];
    for (; *stem; stem++)
        temporary[n++] = *stem;
    if (!serial)
        serial = GetCurrentProcessId() << 12; /* two runs in one directory rarely meet */
    for (x = serial++, k = 0; k < 8; k++, x <<= 4)
        temporary[n++] = L"0123456789abcdef"[x >> 28];
    temporary[n++] = L'.';
    temporary[n] = 0;
    return 0;
}

/* Temporaries left by somebody else are passed over, a few times. */
#define TEMPORARY_TRIES 16

static int Name_Taken(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

/* A new, empty temporary beside `path`, open for writing and for its
 * rename or removal by handle; nobody else may write, rename or remove it
 * while it is open.  INVALID_HANDLE_VALUE (errno set) on failure. */
static HANDLE Create_Temporary(void)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    unsigned tries;

    for (tries = 0; tries < TEMPORARY_TRIES && h == INVALID_HANDLE_VALUE; tries++) {
        if (Next_Temporary() != 0)
            return h;
        h = CreateFileW(temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ, 0, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, 0);
        if (h == INVALID_HANDLE_VALUE && !Name_Taken(GetLastError()))
            break;
    }
    if (h == INVALID_HANDLE_VALUE)
        Set_Last_Errno();
    return h;
}

/* The rename of a temporary to `path`, by its handle: the file renamed is
 * the one written, whatever is done to names meanwhile.  kernel32 passes
 * the name on to the kernel as it is, so it takes the NT form of the
 * "\\?\" path, "\??\". */
static union {
    FILE_RENAME_INFO info;
    char bytes[sizeof(FILE_RENAME_INFO) + LONG_PATH * sizeof(wchar_t)];
} rename_to;

static void Aim_At_Path(void)
{
    wchar_t *to = rename_to.info.FileName;
    unsigned n;

    rename_to.info.ReplaceIfExists = TRUE;
    rename_to.info.RootDirectory = 0;
    for (n = 0; path[n]; n++)
        to[n] = path[n];
    to[n] = 0;
    to[1] = L'?';
    rename_to.info.FileNameLength = n * sizeof(wchar_t);
}

static int Move_Into_Place(HANDLE h)
{
    if (SetFileInformationByHandle(h, FileRenameInfo, &rename_to, sizeof rename_to))
        return 0;
    Set_Last_Errno();
    return -1;
}

/* The temporary open as `h` removed once its last handle is closed. */
static void Remove_Temporary(HANDLE h)
{
    FILE_DISPOSITION_INFO gone;
    int saved = errno;

    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    errno = saved;
}

/* `time` as a FILETIME, 100 ns units since 1601-01-01 UTC, within what
 * one holds; never 0, which Windows reads as "leave it". */
static FILETIME File_Time(const struct Entry_Time *time)
{
    const long long since_1601 = 11644473600LL;
    unsigned long long units = 1;
    FILETIME t;

    if (time->seconds > 900000000000LL) /* past the year 30000 */
        units = 0x7FFFFFFFFFFFFFFFull;
    else if (time->seconds >= -since_1601)
        units = (unsigned long long)(time->seconds + since_1601) * 10000000u + time->nanoseconds / 100;
    if (!units)
        units = 1;
    t.dwLowDateTime = (DWORD)units;
    t.dwHighDateTime = (DWORD)(units >> 32);
    return t;
}

/* Windows keeps one permission bit of ours: a stored mode that lets no
 * one write the file makes it read-only; any other mode, and none, leaves
 * it as Windows made it.  The time is the last write's.  Both are set
 * through the open handle, once the content is written. */
static int Give_Attributes(HANDLE h, const struct File_Attributes *attributes)
{
    FILE_BASIC_INFO info;
    FILETIME t;

    if (attributes->time) {
        t = File_Time(attributes->time);
        if (!SetFileTime(h, 0, 0, &t))
            goto failed;
    }
    if (QELPAK_MODE_READ_ONLY(attributes->mode, QELPAK_RULES_WINDOWS_HOST)) {
        ZeroMemory(&info, sizeof info); /* zero times: left as they are */
        info.FileAttributes = FILE_ATTRIBUTE_READONLY;
        if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info))
            goto failed;
    }
    return 0;
failed:
    Set_Last_Errno();
    return -1;
}

/* A stream over the handle `h`, which it then owns; null (the handle
 * closed, the temporary it is removed, errno set) when msvcrt has no room
 * for one. */
static FILE *Stream_Of(HANDLE h, int flags, const char *mode, int is_temporary)
{
    int fd = _open_osfhandle((intptr_t)h, flags);
    FILE *fp;

    if (fd >= 0 && (fp = _fdopen(fd, mode)) != 0)
        return fp;
    if (is_temporary)
        Remove_Temporary(h);
    if (fd < 0)
        CloseHandle(h);
    else
        _close(fd);
    errno = EMFILE;
    return 0;
}

static void Release_Held(struct Windows_World *world)
{
    Release(world->held, world->held_count);
    world->held_count = 0;
}

/* The refusals are made at `name`, and the content goes to a temporary
 * beside it, which close_file renames over it or removes.  The
 * directories on the way stay held until then. */
static FILE *Windows_Create_File(struct World *self, const char *name)
{
    struct Windows_World *world = (struct Windows_World *)self;
    HANDLE h = INVALID_HANDLE_VALUE;
    FILE *fp;

    if (!world->record_made) {
        errno = 0;
        return 0;
    }
    if (Hold_Parents(world, name, world->held, &world->held_count) != 0)
        return 0;
    if (Judge_Existing(0, world->base.update) == 0) {
        Aim_At_Path();
        h = Create_Temporary();
    }
    fp = h == INVALID_HANDLE_VALUE ? 0 : Stream_Of(h, 0, "wb", 1);
    if (!fp)
        Release_Held(world);
    else
        world->temporary = h;
    return fp;
}

static int Windows_Close_File(struct World *self, FILE *fp, const char *name,
                              const struct File_Attributes *attributes, int keep)
{
    struct Windows_World *world = (struct Windows_World *)self;
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(fp));
    int failed = fflush(fp) != 0;
    int saved;

    (void)name;
    if (keep && !failed && (Give_Attributes(h, attributes) != 0 || Move_Into_Place(h) != 0))
        failed = 1;
    if (!keep || failed)
        Remove_Temporary(h);
    world->temporary = INVALID_HANDLE_VALUE;
    saved = errno;
    if (fclose(fp) != 0 && !failed)
        failed = 1;
    else
        errno = saved;
    Release_Held(world);
    return keep && failed;
}

/* Windows has no hard links to offer every user (and a FAT volume none at
 * all), so a second name is a copy, and a symbolic link where the system
 * allows none a copy of its target: each read through this buffer. */
static char copy_buffer[65536];

/* The entry `existing` (a stored name) open for reading as itself: a
 * regular file, no reparse point at it or on the way, named as stored.
 * INVALID_HANDLE_VALUE (errno set) otherwise. */
static HANDLE Open_Source(struct Windows_World *world, const char *existing)
{
    HANDLE held[MAX_DEPTH];
    unsigned count;
    BY_HANDLE_FILE_INFORMATION info;
    int why = 0;
    HANDLE h;

    if (Hold_Parents(world, existing, held, &count) != 0)
        return INVALID_HANDLE_VALUE;
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0); /* a directory too: refused below */
    if (h == INVALID_HANDLE_VALUE)
        Set_Last_Errno();
    else if (!GetFileInformationByHandle(h, &info))
        why = EIO;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || Name_Is_Reparse_Point(path))
        why = ELOOP;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        why = EISDIR;
    else if (GetFileType(h) != FILE_TYPE_DISK || !Opened_By_Its_Name(h))
        why = EEXIST;
    if (why) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        errno = why;
    }
    Release(held, count);
    return h;
}

/* A copy of the file open as `from` (closed here) made `name`, with
 * `attributes`, as create_file and close_file make an entry.  0 on
 * success; -1, errno set. */
static int Copy_To(struct World *self, HANDLE from, const char *name, const struct File_Attributes *attributes)
{
    FILE *fp = Windows_Create_File(self, name);
    DWORD got;
    int ok = fp != 0;
    int saved;

    while (ok) {
        if (!ReadFile(from, copy_buffer, sizeof copy_buffer, &got, 0)) {
            Set_Last_Errno();
            ok = 0;
        } else if (!got) {
            break;
        } else if (fwrite(copy_buffer, 1, got, fp) != got) {
            ok = 0;
        }
    }
    saved = errno;
    CloseHandle(from);
    errno = saved;
    if (!fp)
        return -1;
    if (Windows_Close_File(self, fp, name, attributes, ok) != 0)
        return -1;
    errno = saved;
    return ok ? 0 : -1;
}

static int Windows_Make_Hard_Link(struct World *self, const char *name, const char *existing,
                                  const struct File_Attributes *attributes)
{
    HANDLE from = Open_Source((struct Windows_World *)self, existing);

    if (from == INVALID_HANDLE_VALUE)
        return -1;
    return Copy_To(self, from, name, attributes);
}


/* The stored name that `target`, a link's text judged contained, stands
 * for from the link `name`, into `out` (QELPAK_NAME_BUFFER bytes): the
 * link's directory, a component off for each "..", the others added.  0;
 * -1 (errno set) where it does not fit. */
static int Resolve_Target(const char *name, const char *target, char *out)
{
    unsigned n = 0;
    unsigned k;
    const char *c;
    const char *end;

    for (k = 0; name[k]; k++)
        if (Is_Separator(name[k]))
            n = k;
    for (k = 0; k < n; k++)
        out[k] = name[k];
    for (c = target; *c; c = *end ? end + 1 : end) {
        for (end = c; *end && !Is_Separator(*end); end++)
            ;
        if (end == c || (end - c == 1 && c[0] == '.'))
            continue;
        if (end - c == 2 && c[0] == '.' && c[1] == '.') {
            while (n > 0 && !Is_Separator(out[n - 1]))
                n--;
            if (n-- == 0) { /* above the record's directory: never judged contained */
                errno = EINVAL;
                return -1;
            }
            continue;
        }
        if (n + 1 + (unsigned)(end - c) >= QELPAK_NAME_BUFFER) {
            errno = ENAMETOOLONG;
            return -1;
        }
        out[n++] = '\\';
        while (c < end)
            out[n++] = *c++;
    }
    out[n] = 0;
    return 0;
}

/* A link's text in UTF-16 for Windows: '\' between its components, the
 * empty ones and "." left out, "." where nothing is left. */
static wchar_t link_text[QELPAK_NAME_BUFFER];

static int Link_Text(const char *target)
{
    char text[QELPAK_NAME_BUFFER];
    unsigned n = 0;
    const char *c;
    const char *end;

    for (c = target; *c; c = *end ? end + 1 : end) {
        for (end = c; *end && !Is_Separator(*end); end++)
            ;
        if (end == c || (end - c == 1 && c[0] == '.'))
            continue;
        if (n + 1 + (unsigned)(end - c) >= sizeof text) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (n)
            text[n++] = '\\';
        while (c < end)
            text[n++] = *c++;
    }
    if (!n)
        text[n++] = '.';
    text[n] = 0;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, link_text, QELPAK_NAME_BUFFER) > 0)
        return 0;
    Set_Last_Errno();
    return -1;
}

/* Whether the stored name `resolved` is a directory, as a link to it must
 * say: the record's own, or one whose attributes say so (a link to a
 * directory among them). */
static int Is_Directory_Name(struct Windows_World *world, const char *resolved)
{
    unsigned ends[MAX_DEPTH];
    unsigned count;
    DWORD attributes;

    while (*resolved && !Is_Separator(*resolved))
        resolved++;
    if (!*resolved)
        return 1;
    if (!Whole_Path(world, resolved + 1, ends, &count))
        return 0;
    attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/* Where the system makes no symbolic link for us: no privilege (Windows
 * without developer mode), or no reparse points on the volume (FAT). */
static int Links_Refused(DWORD code)
{
    return code == ERROR_PRIVILEGE_NOT_HELD || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED;
}

/* The link made as a temporary beside `path`, with `flags`: 1 when it is
 * there, 0 when the system refused it (links_refused set), -1 otherwise
 * (errno set).  Windows 7 takes no flag but the directory one, and Wine's
 * kernel32 says it made a link that is not there. */
static int Make_Temporary_Link(DWORD flags)
{
    unsigned tries;
    DWORD code = 0;
    DWORD attributes;

    for (tries = 0; tries < TEMPORARY_TRIES; tries++) {
        if (Next_Temporary() != 0)
            return -1;
        if (CreateSymbolicLinkW(temporary, link_text, flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
            (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(temporary, link_text, flags))) {
            attributes = GetFileAttributesW(temporary);
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        }
        code = GetLastError();
        if (!Name_Taken(code))
            break;
    }
    if (Links_Refused(code))
        return 0;
    Set_Errno(code);
    return -1;
}

/* The temporary link given its time and renamed over `path`, through a
 * handle of the link itself; removed on failure. */
static int Place_Link(const struct Entry_Time *time)
{
    HANDLE h = CreateFileW(temporary, DELETE | FILE_WRITE_ATTRIBUTES, 0, 0, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    FILETIME t;
    int result = -1;

    if (h == INVALID_HANDLE_VALUE) {
        Set_Last_Errno();
        DeleteFileW(temporary);
        return -1;
    }
    if (time) {
        t = File_Time(time);
        if (!SetFileTime(h, 0, 0, &t))
            Set_Last_Errno();
        else
            result = Move_Into_Place(h);
    } else {
        result = Move_Into_Place(h);
    }
    if (result != 0)
        Remove_Temporary(h);
    CloseHandle(h);
    return result;
}

/* The program's name, as the walk prints it before a reason. */
static void Say_Copies(struct Windows_World *world)
{
    const char *base = world->program;
    const char *c;

    if (world->copies_said)
        return;
    world->copies_said = 1;
    for (c = base; *c; c++)
        if (Is_Separator(*c))
            base = c + 1;
    Print_Name(stderr, base);
    fputs(": symbolic links made as copies: this system allows no symbolic links here\n", stderr);
}

static int Windows_Make_Link(struct World *self, const char *name, const char *target,
                             const struct Entry_Time *time)
{
    struct Windows_World *world = (struct Windows_World *)self;
    char resolved[QELPAK_NAME_BUFFER];
    struct File_Attributes copy;
    HANDLE held[MAX_DEPTH];
    unsigned count;
    int directory;
    int made = -1;
    HANDLE from;

    if (!world->record_made) {
        errno = 0;
        return -1;
    }
    if (Resolve_Target(name, target, resolved) != 0 || Link_Text(target) != 0)
        return -1;
    directory = Is_Directory_Name(world, resolved);
    if (Hold_Parents(world, name, held, &count) != 0)
        return -1;
    if (Judge_Existing(1, world->base.update) == 0) {
        Aim_At_Path();
        made = Make_Temporary_Link(directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
        if (made == 1)
            made = Place_Link(time) == 0 ? 1 : -1;
    }
    Release(held, count);
    if (made != 0)
        return made == 1 ? 0 : -1;

    /* No link to be had: a file of the run's directory is copied, a
     * directory cannot be. */
    from = directory ? INVALID_HANDLE_VALUE : Open_Source(world, resolved);
    if (from == INVALID_HANDLE_VALUE) {
        errno = EPERM;
        return -1;
    }
    Say_Copies(world);
    copy.mode = QELPAK_MODE_ABSENT;
    copy.time = time;
    return Copy_To(self, from, name, &copy);
}

/* The directory `name` (the record's, or one inside it) given `time`,
 * through a handle of its own that is no reparse point. */
static int Windows_Set_Directory_Time(struct World *self, const char *name, const struct Entry_Time *time)
{
    struct Windows_World *world = (struct Windows_World *)self;
    HANDLE held[MAX_DEPTH];
    unsigned count = 0;
    HANDLE h;
    FILETIME t = File_Time(time);
    int result = -1;
    const char *c = name;

    if (!world->record_made) {
        errno = 0;
        return -1;
    }
    while (*c && !Is_Separator(*c))
        c++;
    if (!*c) {
        /* The record's, held since it was made: not looked up again. */
        h = ReOpenFile(world->directory, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        if (h == INVALID_HANDLE_VALUE)
            Set_Last_Errno();
    } else {
        if (Hold_Parents(world, name, held, &count) != 0)
            return -1;
        h = Open_Directory(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        if (h != INVALID_HANDLE_VALUE && !Opened_By_Its_Name(h)) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
            errno = EEXIST;
        }
    }
    if (h != INVALID_HANDLE_VALUE) {
        if (SetFileTime(h, 0, 0, &t))
            result = 0;
        else
            Set_Last_Errno();
        CloseHandle(h);
    }
    Release(held, count);
    return result;
}

/* What the volume of the base directory has free for this user, from
 * GetDiskFreeSpaceExW; its cluster is the block.  Windows tells no limit
 * on the number of files. */
static int Windows_Free_Space(struct World *self, struct Free_Space *space)
{
    struct Windows_World *world = (struct Windows_World *)self;
    ULARGE_INTEGER available;
    DWORD sectors;
    DWORD bytes;
    DWORD free_clusters;
    DWORD clusters;
    unsigned k;

    if (Know_Base(world) != 0)
        return -1;
    for (k = 0; k < world->base_length; k++)
        scratch[k] = base_path[k];
    scratch[k++] = L'\\';
    scratch[k] = 0;
    if (!GetDiskFreeSpaceExW(scratch, &available, 0, 0) || !GetVolumePathNameW(scratch, path, LONG_PATH) ||
        !GetDiskFreeSpaceW(path, &sectors, &bytes, &free_clusters, &clusters)) {
        Set_Last_Errno();
        return -1;
    }
    space->bytes = available.QuadPart;
    space->files = ~0ull;
    space->block = sectors * bytes;
    return 0;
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
    fp = Stream_Of(h, _O_RDONLY, "rb", 0);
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
    ((struct Windows_World *)self)->program = args0;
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
                                                    .make_link = Windows_Make_Link,
                                                    .make_hard_link = Windows_Make_Hard_Link,
                                                    .set_directory_time = Windows_Set_Directory_Time,
                                                    .free_space = Windows_Free_Space,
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
                                           .record_made = 0,
                                           .copies_said = 0,
                                           .held = {},
                                           .held_count = 0,
                                           .temporary = INVALID_HANDLE_VALUE,
                                           .program = ""};

/* Ctrl+C, Ctrl+Break or a closed console: the temporary being written
 * goes with the process, which ends there with Windows' status for it
 * (Wine's default handler would end it with 0, as if it had succeeded).
 * The messages so far are written out first; the walk's thread goes on
 * meanwhile, so a stream it holds is let go soon, and the file it may
 * still finish is already on its way out. */
static BOOL WINAPI On_Interrupt(DWORD event)
{
    HANDLE h = host_world.temporary;

    (void)event;
    if (h != INVALID_HANDLE_VALUE)
        Remove_Temporary(h);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

extern "C" struct World *Platform_Start(void)
{
    /* Failures come back as codes, never as a dialog box waiting for
     * somebody to click it (a drive with no medium, say). */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(On_Interrupt, TRUE);
    return &host_world.base;
}
