/* Threads for decoding blocks (format/block_source.h) on POSIX: pthreads,
 * which musl's static C library carries.  Compiled into the builds that
 * decode; a monitor is a mutex and one condition, side by side. */
#include "posix_world.h"

#if QELPAK_HAS_BLOCKS

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

struct Monitor {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

struct Thread {
    pthread_t thread;
    void (*run)(void *argument);
    void *argument;
};

static unsigned Processors(const struct Block_Threads *self)
{
    cpu_set_t set;
    int n;

    (void)self;
    /* The processors this process may run on, which a container or
     * taskset may hold below those online. */
    if (sched_getaffinity(0, sizeof set, &set) == 0 && (n = CPU_COUNT(&set)) > 0)
        return (unsigned)n;
    n = (int)sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1;
}

static void *Thread_Main(void *argument)
{
    struct Thread *thread = (struct Thread *)argument;

    thread->run(thread->argument);
    return 0;
}

static void *Start(const struct Block_Threads *self, void (*run)(void *argument), void *argument)
{
    struct Thread *thread = (struct Thread *)malloc(sizeof *thread);
    pthread_attr_t attributes;
    int started;

    (void)self;
    if (!thread)
        return 0;
    thread->run = run;
    thread->argument = argument;
    /* A worker needs little stack: the codec's state is on the heap.
     * musl's default (128 KiB) holds it; glibc's is larger still. */
    if (pthread_attr_init(&attributes) != 0) {
        free(thread);
        return 0;
    }
    pthread_attr_setstacksize(&attributes, 256u << 10);
    started = pthread_create(&thread->thread, &attributes, Thread_Main, thread) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        free(thread);
        return 0;
    }
    return thread;
}

static void Join(const struct Block_Threads *self, void *thread)
{
    (void)self;
    pthread_join(((struct Thread *)thread)->thread, 0);
    free(thread);
}

static void *Make_Monitor(const struct Block_Threads *self)
{
    struct Monitor *monitor = (struct Monitor *)malloc(sizeof *monitor);

    (void)self;
    if (!monitor)
        return 0;
    if (pthread_mutex_init(&monitor->mutex, 0) != 0) {
        free(monitor);
        return 0;
    }
    if (pthread_cond_init(&monitor->condition, 0) != 0) {
        pthread_mutex_destroy(&monitor->mutex);
        free(monitor);
        return 0;
    }
    return monitor;
}

static void Enter(void *monitor) { pthread_mutex_lock(&((struct Monitor *)monitor)->mutex); }

static void Leave(void *monitor) { pthread_mutex_unlock(&((struct Monitor *)monitor)->mutex); }

static void Wait(void *monitor)
{
    struct Monitor *m = (struct Monitor *)monitor;

    pthread_cond_wait(&m->condition, &m->mutex);
}

static void Wake(void *monitor) { pthread_cond_broadcast(&((struct Monitor *)monitor)->condition); }

static void End(void *monitor)
{
    struct Monitor *m = (struct Monitor *)monitor;

    pthread_cond_destroy(&m->condition);
    pthread_mutex_destroy(&m->mutex);
    free(m);
}

/* Slots are mapped on their own, on 2 MiB boundaries, and asked to be
 * backed by large pages: a page fault for every 4 KiB of a block costs
 * more than decoding it where faults are dear (a virtual machine's first
 * touch of a page). */
#define LARGE_PAGE ((size_t)2 << 20)

static size_t Mapped_Size(size_t size) { return (size + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1); }

static void *Take(const struct Block_Threads *self, size_t size)
{
    size_t mapped = Mapped_Size(size);
    byte *p;
    byte *at;

    (void)self;
    if (mapped < size)
        return 0;
    p = (byte *)mmap(0, mapped + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == (byte *)MAP_FAILED)
        return 0;
    /* The mapping trimmed to the boundaries, head and tail. */
    at = (byte *)(((size_t)p + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1));
    if (at != p)
        munmap(p, (size_t)(at - p));
    if (at + mapped != p + mapped + LARGE_PAGE)
        munmap(at + mapped, (size_t)(p + mapped + LARGE_PAGE - (at + mapped)));
#ifdef MADV_HUGEPAGE
    madvise(at, mapped, MADV_HUGEPAGE); /* a wish: the kernel may ignore it */
#endif
    return at;
}

static void Give(const struct Block_Threads *self, void *memory, size_t size)
{
    (void)self;
    munmap(memory, Mapped_Size(size));
}

extern "C" const struct Block_Threads Posix_Threads = {Processors, Start, Join, Make_Monitor, Enter,
                                                        Leave,      Wait,  Wake, End,          Take,
                                                        Give};

#endif
