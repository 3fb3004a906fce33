#include "dos_services.h"

#include <stdio.h>

struct Registers {
    unsigned ax, bx, cx, dx;
};

/* One INT 21h call with AX, BX, CX and DX as given; DOS's results come
 * back in the same fields.  Returns the carry flag. */
static int Call_Dos(struct Registers *r)
{
    int carry;

    __asm__ volatile("int $0x21"
                     : "=@ccc"(carry), "+a"(r->ax), "+b"(r->bx), "+c"(r->cx), "+d"(r->dx)
                     :
                     : "memory");
    return carry;
}

static unsigned Offset_Of(const void *pointer) { return (unsigned)(size_t)pointer; }

static int Open_Or_Create(unsigned function, const char *path, unsigned short *handle)
{
    struct Registers r = {function, 0, 0, Offset_Of(path)};

    if (Call_Dos(&r))
        return 1;
    *handle = (unsigned short)r.ax;
    return 0;
}

extern "C" int Dos_Open(const char *path, unsigned short *handle)
{
    return Open_Or_Create(0x3D00, path, handle); /* AL 0: read access */
}

/* DOS opens a device for the name of any driver loaded (EMMXXXX0 with EMS,
 * a CD-ROM's MSCD001, ...), in any directory, without a word: the device
 * bit of the handle's information (IOCTL 4400h, DX bit 7) tells, and such
 * a handle is closed before anything is written to it. */
extern "C" int Dos_Create(const char *path, unsigned short *handle)
{
    struct Registers r = {0x4400, 0, 0, 0};

    if (Open_Or_Create(0x3C00, path, handle)) /* CX 0: no attributes */
        return 1;
    r.bx = *handle;
    if (!Call_Dos(&r) && !(r.dx & 0x80))
        return 0;
    Dos_Close(*handle);
    return 1;
}

static int Transfer(unsigned function, unsigned short handle, const void *data, unsigned size,
                    unsigned *done)
{
    struct Registers r = {function, handle, size, Offset_Of(data)};

    if (Call_Dos(&r))
        return 1;
    *done = r.ax & 0xFFFF;
    return 0;
}

extern "C" int Dos_Read(unsigned short handle, void *data, unsigned size, unsigned *done)
{
    return Transfer(0x3F00, handle, data, size, done);
}

extern "C" int Dos_Write(unsigned short handle, const void *data, unsigned size, unsigned *done)
{
    return Transfer(0x4000, handle, data, size, done);
}

extern "C" int Dos_Seek(unsigned short handle, dword offset)
{
    struct Registers r = {0x4200, handle, offset >> 16, offset & 0xFFFF};

    return Call_Dos(&r);
}

extern "C" int Dos_Tell(unsigned short handle, dword *offset)
{
    struct Registers r = {0x4201, handle, 0, 0}; /* 0 bytes from the current position */

    if (Call_Dos(&r))
        return 1;
    *offset = (dword)(r.dx & 0xFFFF) << 16 | (r.ax & 0xFFFF);
    return 0;
}

extern "C" int Dos_Close(unsigned short handle)
{
    struct Registers r = {0x3E00, handle, 0, 0};

    return Call_Dos(&r);
}

extern "C" int Dos_Make_Directory(const char *path)
{
    struct Registers r = {0x3900, 0, 0, Offset_Of(path)};

    return Call_Dos(&r);
}

extern "C" int Dos_Delete(const char *path)
{
    struct Registers r = {0x4100, 0, 0, Offset_Of(path)};

    return Call_Dos(&r);
}

/* DOS gives a file written through the handle the time of its close,
 * unless 5701h set one after the last write. */
extern "C" int Dos_Set_File_Time(unsigned short handle, dword date_time)
{
    struct Registers r = {0x5701, handle, date_time & 0xFFFF, date_time >> 16};

    return Call_Dos(&r);
}

/* 36h of the current drive (DL 0) sets no carry: AX FFFFh says the drive
 * is not there. */
extern "C" int Dos_Free_Space(dword *free_clusters, dword *cluster_bytes)
{
    struct Registers r = {0x3600, 0, 0, 0};

    Call_Dos(&r);
    if ((r.ax & 0xFFFF) == 0xFFFF)
        return 1;
    *free_clusters = r.bx & 0xFFFF;
    *cluster_bytes = (r.ax & 0xFFFF) * (r.cx & 0xFFFF);
    return 0;
}

extern "C" int Dos_Get_Attributes(const char *path, unsigned *attributes)
{
    struct Registers r = {0x4300, 0, 0, Offset_Of(path)};

    if (Call_Dos(&r))
        return 1;
    *attributes = r.cx & 0xFFFF;
    return 0;
}

extern "C" int Dos_Set_Attributes(const char *path, unsigned attributes)
{
    struct Registers r = {0x4301, 0, attributes, Offset_Of(path)};

    return Call_Dos(&r);
}

extern "C" unsigned Dos_Major_Version(void)
{
    struct Registers r = {0x3000, 0, 0, 0};

    Call_Dos(&r); /* cannot fail; DOS 1 leaves AL 0 */
    return r.ax & 0xFF;
}

extern "C" byte Dos_Peek(unsigned short segment, unsigned short offset)
{
    byte value;

    __asm__ volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0"
                     : "=q"(value)
                     : "r"(segment), "r"((unsigned)offset));
    return value;
}
