/* The little of <stddef.h> the DOS stub's sources use. */
#ifndef QELPAK_DOS_STDDEF_H
#define QELPAK_DOS_STDDEF_H

typedef __SIZE_TYPE__ size_t;
#define offsetof(type, member) __builtin_offsetof(type, member)

#endif
