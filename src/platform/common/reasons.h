/* The words for a failed call's errno, from a table of our own: the stub
 * on musl, the Windows stub on msvcrt (its layer maps Windows' codes to
 * errno) and `qelpak extract` on glibc tell the same failure in the same
 * words, whatever each C library's strerror() says. */
#ifndef QELPAK_COMMON_REASONS_H
#define QELPAK_COMMON_REASONS_H

struct World;

#ifdef __cplusplus
extern "C" {
#endif

/* Never null: a code outside the table is told as "error NUMBER". */
const char *Reason_Text(int code);

/* Reason_Text of errno; null when errno is 0. */
const char *Errno_Reason(void);

/* Errno_Reason as the World's `reason` (platform.h) of a host whose
 * failures leave errno. */
const char *World_Errno_Reason(struct World *self);

#ifdef __cplusplus
}
#endif

#endif
