/* The self-extracting stub: the walk run on its own executable. */
#include "extractor.h"

#include <stddef.h>

/* The release the stub is built for, given bare on the command line. */
#ifndef QELPAK_STUB_VERSION
#error "QELPAK_STUB_VERSION names the release the stub is built for"
#endif
#define Text_Of(x) Text_Of_Expanded(x)
#define Text_Of_Expanded(x) #x

/* The builder patches `data_offset` and the extension's slots in place,
 * found behind the marker; volatile so the compiler reads the patched
 * bytes instead of the values built in. */
struct Stub_Record {
    char marker[QELPAK_MARKER_SIZE];
    dword data_offset;
    char extension_magic[QELPAK_EXTENSION_MAGIC_SIZE];
    dword extension_length;
    dword extension_version;
    dword table_offset;
    dword setup_entry;
    dword spare;
    char builder[QELPAK_BUILDER_SIZE];
};

static_assert(offsetof(struct Stub_Record, extension_magic) == QELPAK_EXTENSION_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, table_offset) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_TABLE_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, builder) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BUILDER_AT, "layout.h");
static_assert(sizeof(struct Stub_Record) == QELPAK_EXTENSION_AT + QELPAK_EXTENSION_SIZE, "layout.h");

static volatile struct Stub_Record stub_record __attribute__((used)) = {
    {QELPAK_MARKER_BYTES},
    QELPAK_UNPATCHED_OFFSET,
    {QELPAK_EXTENSION_MAGIC_BYTES},
    QELPAK_EXTENSION_SIZE,
    QELPAK_EXTENSION_VERSION,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    Text_Of(QELPAK_STUB_VERSION),
};

int main(int argc, char **args)
{
    const char *own_path = argc > 0 && args[0] ? args[0] : "";
    dword data_offset = stub_record.data_offset;
    dword table_offset = stub_record.table_offset;
    struct World *world = Platform_Start();

    /* The status is the extraction's alone.  When the messages cannot be
     * written (standard output closed, or a full device) it is all that
     * tells the outcome, so a lost message does not change it. */
    return Run_Extraction(world, own_path, data_offset, table_offset, stdout) != FAILURE_NONE;
}
