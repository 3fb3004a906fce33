/* The words for a failed call's errno, from a table of our own: the stub
 * on musl and `qelpak extract` on glibc tell the same failure in the same
 * words, whatever each C library's strerror() says. */
#ifndef QELPAK_POSIX_REASONS_H
#define QELPAK_POSIX_REASONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Never null: a code outside the table is told as "error NUMBER". */
const char *Reason_Text(int code);

/* Reason_Text of errno; null when errno is 0.  For Walk_Reports.reason. */
const char *Errno_Reason(void);

#ifdef __cplusplus
}
#endif

#endif
