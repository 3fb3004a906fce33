#include "checksum.h"

/* Byte-wise table lookup: the table is made on first use, so that it
 * costs the image nothing.  This is all a 16-bit host gets; it needs
 * nothing but itself. */
static dword checksum_table[256];

static void Make_Checksum_Table(void)
{
    dword value;
    int n;
    int k;

    for (n = 0; n < 256; n++) {
        value = (dword)n;
        for (k = 0; k < 8; k++)
            value = value & 1 ? value >> 1 ^ 0x82F63B78u : value >> 1;
        checksum_table[n] = value;
    }
}

extern "C" dword Checksum_Update_Portable(dword checksum, const void *data, size_t size)
{
    const byte *p = (const byte *)data;

    if (!checksum_table[1])
        Make_Checksum_Table();
    checksum = ~checksum;
    while (size--)
        checksum = checksum_table[(checksum ^ *p++) & 0xFF] ^ checksum >> 8;
    return ~checksum;
}

#if defined(__x86_64__) || defined(__aarch64__)

/* The processor's own instruction for this very polynomial, 8 bytes at a
 * time: crc32 with SSE4.2 on x86-64, crc32cx (and crc32cb for single
 * bytes) with ARMv8's CRC extension, optional before ARMv8.1. */
#if defined(__x86_64__)

#include <cpuid.h>
#include <nmmintrin.h>

#define HARDWARE __attribute__((target("sse4.2")))

HARDWARE static inline unsigned long long Crc_Word(unsigned long long reg, unsigned long long word)
{
    return _mm_crc32_u64(reg, word);
}

HARDWARE static inline dword Crc_Byte(dword reg, byte b) { return _mm_crc32_u8(reg, b); }

static int Processor_Has_Crc(void)
{
    unsigned a;
    unsigned b;
    unsigned c = 0;
    unsigned d;

    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_2);
}

#else

#include <arm_acle.h>
#include <sys/auxv.h>

#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif

#define HARDWARE __attribute__((target("+crc")))

HARDWARE static inline unsigned long long Crc_Word(unsigned long long reg, unsigned long long word)
{
    return __crc32cd((dword)reg, word);
}

HARDWARE static inline dword Crc_Byte(dword reg, byte b) { return __crc32cb(reg, b); }

/* The kernel tells what the processor has; reading the ID registers from
 * user space would trap on older kernels. */
static int Processor_Has_Crc(void) { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

#endif

/* One chain of these instructions is bound by their latency (3 cycles on
 * most cores), not their throughput (one a cycle), so a long buffer is
 * taken as three lanes of equal length whose chains run side by side; the
 * lanes' checksums are then joined.
 *
 * The register (the checksum before its final inversion) moves linearly:
 * over A then B it is shift(register over A) ^ (register over B from 0),
 * where shift is what |B| zero bytes do to a register.  For the two fixed
 * lane lengths that shift is a table of four 256-entry rows, one per byte
 * of the register, made once from the instruction itself. */
enum { LONG_LANE = 8192, SHORT_LANE = 256 };

struct Lane_Shift {
    dword row[4][256];
};

static struct Lane_Shift long_shift;
static struct Lane_Shift short_shift;

/* 0: not looked at yet, 1: the instruction is there, 2: it is not. */
static int hardware_state;

HARDWARE static dword Zero_Bytes(dword reg, size_t length)
{
    unsigned long long r = reg;

    for (; length >= 8; length -= 8)
        r = Crc_Word(r, 0);
    return (dword)r;
}

HARDWARE static void Make_Lane_Shift(struct Lane_Shift *shift, size_t length)
{
    dword bit[32];
    int k;
    int v;

    for (k = 0; k < 32; k++)
        bit[k] = Zero_Bytes((dword)1 << k, length);
    for (k = 0; k < 4; k++) {
        shift->row[k][0] = 0;
        for (v = 1; v < 256; v++)
            shift->row[k][v] = shift->row[k][v & (v - 1)] ^ bit[8 * k + __builtin_ctz((unsigned)v)];
    }
}

static dword Shift(const struct Lane_Shift *shift, dword reg)
{
    return shift->row[0][reg & 0xFF] ^ shift->row[1][reg >> 8 & 0xFF] ^ shift->row[2][reg >> 16 & 0xFF] ^
           shift->row[3][reg >> 24];
}

static int Has_Hardware(void)
{
    if (!hardware_state) {
        hardware_state = 2;
        if (Processor_Has_Crc()) {
            Make_Lane_Shift(&long_shift, LONG_LANE);
            Make_Lane_Shift(&short_shift, SHORT_LANE);
            hardware_state = 1;
        }
    }
    return hardware_state == 1;
}

static unsigned long long Load(const byte *p)
{
    unsigned long long v;

    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

/* Three lanes of `lane` bytes from `p` on, joined into `reg`. */
HARDWARE static dword Three_Lanes(dword reg, const byte *p, size_t lane, const struct Lane_Shift *shift)
{
    unsigned long long r0 = reg;
    unsigned long long r1 = 0;
    unsigned long long r2 = 0;
    const byte *end = p + lane;

    for (; p < end; p += 8) {
        r0 = Crc_Word(r0, Load(p));
        r1 = Crc_Word(r1, Load(p + lane));
        r2 = Crc_Word(r2, Load(p + 2 * lane));
    }
    return Shift(shift, Shift(shift, (dword)r0) ^ (dword)r1) ^ (dword)r2;
}

HARDWARE static dword Hardware_Update(dword checksum, const byte *p, size_t size)
{
    unsigned long long r;
    dword reg = ~checksum;

    for (; size > 0 && ((size_t)p & 7) != 0; size--)
        reg = Crc_Byte(reg, *p++);
    for (; size >= 3 * LONG_LANE; size -= 3 * LONG_LANE, p += 3 * LONG_LANE)
        reg = Three_Lanes(reg, p, LONG_LANE, &long_shift);
    for (; size >= 3 * SHORT_LANE; size -= 3 * SHORT_LANE, p += 3 * SHORT_LANE)
        reg = Three_Lanes(reg, p, SHORT_LANE, &short_shift);
    r = reg;
    for (; size >= 8; size -= 8, p += 8)
        r = Crc_Word(r, Load(p));
    reg = (dword)r;
    for (; size > 0; size--)
        reg = Crc_Byte(reg, *p++);
    return ~reg;
}

extern "C" dword Checksum_Update(dword checksum, const void *data, size_t size)
{
    if (Has_Hardware())
        return Hardware_Update(checksum, (const byte *)data, size);
    return Checksum_Update_Portable(checksum, data, size);
}

extern "C" int Checksum_Has_Hardware(void) { return Has_Hardware(); }

#else

extern "C" dword Checksum_Update(dword checksum, const void *data, size_t size)
{
    return Checksum_Update_Portable(checksum, data, size);
}

extern "C" int Checksum_Has_Hardware(void) { return 0; }

#endif
