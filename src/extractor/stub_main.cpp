/* The self-extracting stub: the walk run on its own executable. */
#include "extractor.h"

/* The builder patches `data_offset` in place behind the marker; volatile so
 * the compiler reads the patched bytes instead of the value built in. */
struct Offset_Record {
    char marker[QELPAK_MARKER_SIZE];
    dword data_offset;
};

static volatile struct Offset_Record offset_record
    __attribute__((used)) = {{QELPAK_MARKER_BYTES}, QELPAK_UNPATCHED_OFFSET};

int main(int argc, char **args)
{
    const char *own_path = argc > 0 && args[0] ? args[0] : "";
    dword data_offset = offset_record.data_offset;
    struct World *world = Platform_Start();

    /* The status is the extraction's alone.  When the messages cannot be
     * written (standard output closed, or a full device) it is all that
     * tells the outcome, so a lost message does not change it. */
    return Run_Extraction(world, own_path, data_offset, stdout) != FAILURE_NONE;
}
