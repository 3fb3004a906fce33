#include "reasons.h"

#include <errno.h>

struct Reason {
    int code;
    const char *text;
};

/* The failures that making directories and files, reading our own file,
 * writing and starting a program meet. */
static const struct Reason reasons[] = {
    {EACCES, "Permission denied"},
    {EEXIST, "File exists"},
    {ENOENT, "No such file or directory"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EROFS, "Read-only file system"},
    {ENOSPC, "No space left on device"},
#ifdef EDQUOT /* not in msvcrt's set */
    {EDQUOT, "Disk quota exceeded"},
#endif
    {EFBIG, "File too large"},
    {EIO, "Input/output error"},
    {EPERM, "Operation not permitted"},
    {ENAMETOOLONG, "File name too long"},
    {ELOOP, "Too many levels of symbolic links"},
    {EMLINK, "Too many links"},
    {EMFILE, "Too many open files"},
    {ENFILE, "Too many open files in system"},
    {ENOMEM, "Out of memory"},
    {ENXIO, "No such device or address"},
    {ETXTBSY, "Text file busy"},
    {ENOEXEC, "Exec format error"},
    {E2BIG, "Argument list too long"},
    {EBUSY, "Device or resource busy"},
    {EINVAL, "Invalid argument"},
    {EPIPE, "Broken pipe"},
    {EBADF, "Bad file descriptor"},
};

static char unknown[24];

const char *Reason_Text(int code)
{
    unsigned k;
    unsigned value;
    char digits[12];
    int n = 0;
    int at;

    for (k = 0; k < sizeof reasons / sizeof reasons[0]; k++)
        if (reasons[k].code == code)
            return reasons[k].text;
    value = code < 0 ? 0u - (unsigned)code : (unsigned)code;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (at = 0; "error "[at]; at++)
        unknown[at] = "error "[at];
    if (code < 0)
        unknown[at++] = '-';
    while (n > 0)
        unknown[at++] = digits[--n];
    unknown[at] = 0;
    return unknown;
}

const char *Errno_Reason(void)
{
    return errno ? Reason_Text(errno) : 0;
}

const char *World_Errno_Reason(struct World *self)
{
    (void)self;
    return Errno_Reason();
}
