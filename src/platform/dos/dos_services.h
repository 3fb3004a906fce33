/* The INT 21h services the DOS stub uses, one plain function each.  Every
 * one returns 0 on success and nonzero when DOS reports failure (the carry
 * flag).  Pointers are offsets in the program's one segment, which DS
 * holds throughout. */
#ifndef QELPAK_DOS_SERVICES_H
#define QELPAK_DOS_SERVICES_H

#include "../../format/layout.h"

#ifdef __cplusplus
extern "C" {
#endif

int Dos_Open(const char *path, unsigned short *handle);   /* existing file, reading */
int Dos_Create(const char *path, unsigned short *handle); /* create or truncate, writing */
int Dos_Read(unsigned short handle, void *data, unsigned size, unsigned *done);
/* A write of fewer bytes than asked for is DOS's sign of a full disk. */
int Dos_Write(unsigned short handle, const void *data, unsigned size, unsigned *done);
int Dos_Seek(unsigned short handle, dword offset); /* from the start of the file */
int Dos_Tell(unsigned short handle, dword *offset);
int Dos_Close(unsigned short handle);
int Dos_Make_Directory(const char *path);
int Dos_Get_Attributes(const char *path, unsigned *attributes);
int Dos_Set_Attributes(const char *path, unsigned attributes);
#define DOS_ATTRIBUTE_READ_ONLY 0x01
#define DOS_ATTRIBUTE_DIRECTORY 0x10
unsigned Dos_Major_Version(void);

/* The byte at segment:offset, outside the program's own segment. */
byte Dos_Peek(unsigned short segment, unsigned short offset);

#ifdef __cplusplus
}
#endif

#endif
