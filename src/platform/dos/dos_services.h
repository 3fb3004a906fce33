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
int Dos_Delete(const char *path);
/* The date in the high word, the time in the low (Dos_Date_Time). */
int Dos_Set_File_Time(unsigned short handle, dword date_time);
/* Of the current drive: the clusters free and the bytes of one. */
int Dos_Free_Space(dword *free_clusters, dword *cluster_bytes);
int Dos_Get_Attributes(const char *path, unsigned *attributes);
int Dos_Set_Attributes(const char *path, unsigned attributes);
#define DOS_ATTRIBUTE_READ_ONLY 0x01
#define DOS_ATTRIBUTE_DIRECTORY 0x10
unsigned Dos_Major_Version(void);

/* Not a service, but what 5701h takes: `time` as DOS keeps it, the date
 * in the high word (years from 1980, month, day), the time of day in the
 * low (hours, minutes, seconds halved). */
dword Dos_Date_Time(const struct Entry_Time *time);

/* The byte at segment:offset, outside the program's own segment. */
byte Dos_Peek(unsigned short segment, unsigned short offset);

#ifdef __cplusplus
}
#endif

#endif
