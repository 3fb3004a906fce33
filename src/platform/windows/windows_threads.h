/* The Windows host's threads for decoding blocks (windows_threads.cpp),
 * which its world gives the walk. */
#ifndef QELPAK_PLATFORM_WINDOWS_THREADS_H
#define QELPAK_PLATFORM_WINDOWS_THREADS_H

#include "../../format/block_source.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const struct Block_Threads Windows_Threads;

#ifdef __cplusplus
}
#endif

#endif
