/* The stub's whole heap.  The C library allocates only the FILE of each
 * stream it opens (the archive and one output file at a time), so a few
 * blocks, reused as streams are closed, are all it ever holds.  This
 * replaces a general allocator several times the size of the rest of the
 * C library the stub uses.  Linked into the stub alone.
 *
 * The one large block is --check's state of every entry, which grows with
 * the archive: anything past LARGE is mapped from the system on its own,
 * and given back when freed. */
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

/* Each block starts with its size; a free one then holds the next free
 * block.  Sizes are multiples of the alignment. */
struct Block {
    size_t size;
    struct Block *next;
};

#define ALIGNMENT 16
#define HEADER ALIGNMENT
#define LARGE 8192

static unsigned char arena[32768] __attribute__((aligned(ALIGNMENT)));
static size_t arena_used;
static struct Block *free_blocks;

extern "C" void *malloc(size_t n)
{
    struct Block **link = &free_blocks;
    struct Block *block;

    if (n > LARGE) {
        if (n > (size_t)-1 - HEADER - 4096)
            return 0;
        block = (struct Block *)mmap(0, n + HEADER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return 0;
        block->size = n;
        return (unsigned char *)block + HEADER;
    }
    n = (n + ALIGNMENT - 1) & ~(size_t)(ALIGNMENT - 1);
    for (; *link; link = &(*link)->next)
        if ((*link)->size >= n) {
            block = *link;
            *link = block->next;
            return (unsigned char *)block + HEADER;
        }
    if (n > sizeof arena - HEADER - arena_used)
        return 0;
    block = (struct Block *)(arena + arena_used);
    block->size = n;
    arena_used += HEADER + n;
    return (unsigned char *)block + HEADER;
}

extern "C" void free(void *p)
{
    struct Block *block;

    if (!p)
        return;
    block = (struct Block *)((unsigned char *)p - HEADER);
    if (block->size > LARGE) {
        munmap(block, block->size + HEADER);
        return;
    }
    block->next = free_blocks;
    free_blocks = block;
}

extern "C" void *calloc(size_t count, size_t size)
{
    void *p;

    if (size && count > (size_t)-1 / size)
        return 0;
    p = malloc(count * size);
    if (p)
        memset(p, 0, count * size);
    return p;
}

extern "C" void *realloc(void *p, size_t n)
{
    void *moved;
    size_t old;

    if (!p)
        return malloc(n);
    old = ((struct Block *)((unsigned char *)p - HEADER))->size;
    if (n <= old)
        return p;
    moved = malloc(n);
    if (moved) {
        memcpy(moved, p, old);
        free(p);
    }
    return moved;
}
