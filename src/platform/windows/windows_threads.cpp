/* The threads the block source decodes on (format/block_source.h), over
 * kernel32 alone: CreateThread, and a slim reader/writer lock held
 * exclusively with a condition variable for each monitor (both in
 * kernel32 since Vista, neither needing an end of its own).  msvcrt.dll
 * keeps its per-thread data (errno) for threads it did not start as
 * well. */
#include "windows_threads.h"

#include <windows.h>

struct Windows_Monitor {
    SRWLOCK lock;
    CONDITION_VARIABLE woken;
};

/* What a new thread runs, handed over on the heap. */
struct Thread_Start {
    void (*run)(void *argument);
    void *argument;
};

static unsigned Windows_Processors(const struct Block_Threads *self)
{
    DWORD_PTR process;
    DWORD_PTR system;
    unsigned count = 0;

    (void)self;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1)
            count++;
    return count ? count : 1;
}

static DWORD WINAPI Thread_Main(void *given)
{
    struct Thread_Start start = *(struct Thread_Start *)given;

    HeapFree(GetProcessHeap(), 0, given);
    start.run(start.argument);
    return 0;
}

static void *Windows_Start_Thread(const struct Block_Threads *self, void (*run)(void *argument), void *argument)
{
    struct Thread_Start *start = (struct Thread_Start *)HeapAlloc(GetProcessHeap(), 0, sizeof *start);
    HANDLE thread;

    (void)self;
    if (!start)
        return 0;
    start->run = run;
    start->argument = argument;
    /* The image's stack reserve (mingw's 2 MiB), committed as it is used:
     * a worker's frames are zlib's few KiB. */
    thread = CreateThread(0, 0, Thread_Main, start, 0, 0);
    if (!thread)
        HeapFree(GetProcessHeap(), 0, start);
    return thread;
}

static void Windows_Join(const struct Block_Threads *self, void *thread)
{
    (void)self;
    WaitForSingleObject((HANDLE)thread, INFINITE);
    CloseHandle((HANDLE)thread);
}

static void *Windows_Monitor(const struct Block_Threads *self)
{
    struct Windows_Monitor *monitor =
        (struct Windows_Monitor *)HeapAlloc(GetProcessHeap(), 0, sizeof *monitor);

    (void)self;
    if (monitor) {
        InitializeSRWLock(&monitor->lock);
        InitializeConditionVariable(&monitor->woken);
    }
    return monitor;
}

static void Windows_Enter(void *monitor) { AcquireSRWLockExclusive(&((struct Windows_Monitor *)monitor)->lock); }

static void Windows_Leave(void *monitor) { ReleaseSRWLockExclusive(&((struct Windows_Monitor *)monitor)->lock); }

static void Windows_Wait(void *monitor)
{
    struct Windows_Monitor *self = (struct Windows_Monitor *)monitor;

    SleepConditionVariableSRW(&self->woken, &self->lock, INFINITE, 0);
}

static void Windows_Wake(void *monitor) { WakeAllConditionVariable(&((struct Windows_Monitor *)monitor)->woken); }

static void Windows_End(void *monitor) { HeapFree(GetProcessHeap(), 0, monitor); }

extern "C" const struct Block_Threads Windows_Threads = {
    Windows_Processors, Windows_Start_Thread, Windows_Join, Windows_Monitor, Windows_Enter,
    Windows_Leave,      Windows_Wait,         Windows_Wake, Windows_End,
    0,                  0}; /* slots from the heap, malloc's */
