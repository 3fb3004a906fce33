/*
 * Steps through a record stream one name, size or content at a time, with the position, the name
 * read last and the entry table shared through struct Records. For an entry the order is name,
 * row, size, comparison with the table, then content: Records_Size may take the size from the row,
 * and Records_Recorded needs name, row and size together. After a short read the source is asked
 * whether it failed or merely ended. Without a table, the comparisons with it report RECORD_OK.
 */
#include "records.h"

#include "checksum.h"

/* Where the table lies: the file (a reader that leaves `file` null reads
 * a stored archive). */
#if QELPAK_HAS_BLOCKS
#define TABLE_SOURCE(r) ((r)->file ? (r)->file : (r)->source)
#else
#define TABLE_SOURCE(r) ((r)->source)
#endif

extern "C" int Records_Table(struct Records *r, struct Entry_Table *table, dword offset, dword limit,
                             byte *scratch, unsigned scratch_size)
{
    // Stays set when the read below finds a fault, so later steps would still consult the damaged
    // table.
    r->table = table;
    r->table_fault = Entry_Table_Read(table, TABLE_SOURCE(r), offset, limit, scratch, scratch_size);
    return r->table_fault ? RECORD_TABLE_DAMAGED : RECORD_OK;
}

extern "C" int Records_Seek(struct Records *r, File_Offset at)
{
    // Set before the source moves: after RECORD_READ_FAILED it holds the place asked for, not
    // where the source stands.
    r->at = at;
    return Source_Position(r->source, at) != 0 ? RECORD_READ_FAILED : RECORD_OK;
}

extern "C" int Records_Seek_Directories(struct Records *r)
{
#if QELPAK_HAS_BLOCKS
    // The switch lasts: later reads, and the failure check in Short, go to this source.
    r->source = TABLE_SOURCE(r);
#endif
    return Records_Seek(r, (File_Offset)Entry_Table_Directories(r->table));
}

/* The end of the source, or a failure: which, for a read that came up
 * short. */
static int Short(struct Records *r, int at_end)
{
    return Source_Failed(r->source) ? RECORD_READ_FAILED : at_end;
}

extern "C" int Records_Lead(const struct Entry_Table *table)
{
    return table && (table->required & QELPAK_LEAD_COLUMNS) != 0;
}

extern "C" int Records_Skip_Lead(struct Records *r)
{
    int c = Source_Get(r->source);

    if (c < 0)
        return Short(r, RECORD_END);
    // The byte counts even when it is the wrong one. From `at` 0 both become 1, so the first
    // record's offset, `at` - `base`, is 0.
    r->base = ++r->at;
    return c == QELPAK_BLOCKS_LEAD ? RECORD_OK : RECORD_NO_LEAD;
}

extern "C" int Records_Seek_Section(struct Records *r)
{
#if QELPAK_HAS_BLOCKS
    r->source = TABLE_SOURCE(r);
#endif
    return Records_Seek(r, (File_Offset)r->table->section_at + QELPAK_SECTION_HEADER_SIZE);
}

extern "C" int Records_Section_Directory(struct Records *r, struct Entry_Time *time)
{
    byte field[QELPAK_TIME_SIZE];

    if (Source_Read(r->source, field, sizeof field) != sizeof field)
        return Short(r, RECORD_NAME_CUT);
    r->at += QELPAK_TIME_SIZE;
    Entry_Table_Time(field, time);
    return Records_Name(r);
}

extern "C" int Records_Name(struct Records *r)
{
    struct Byte_Source *source = r->source;
    char *name = r->name;
    unsigned i = 0;
    int fault = RECORD_OK;
    int c;

    do {
        // Tested before the next byte is taken, so Records_Name_Rest goes on exactly behind the
        // buffer's last byte. A name whose zero byte fills the last place still fits.
        if (i == QELPAK_NAME_BUFFER) {
            fault = RECORD_NAME_TOO_LONG;
            break;
        }
        c = Source_Get(source);
        if (c < 0) {
            // With no byte read the stream ended between records; after one or more, inside a
            // name.
            fault = Short(r, i ? RECORD_NAME_CUT : RECORD_END);
            break;
        }
        name[i++] = (char)c;
    } while (c);
    // Counted on faults too, so `at` keeps step with the bytes taken from the source.
    r->name_bytes = i;
    r->at += i;
    return fault;
}

extern "C" int Records_Name_Rest(struct Records *r)
{
    int c;

    do {
        c = Source_Get(r->source);
        if (c < 0)
            return Short(r, RECORD_NAME_CUT);
        r->at++;
    } while (c);
    return RECORD_OK;
}

extern "C" int Records_Judge(struct Records *r, const char *directory, unsigned rules)
{
    r->rule = directory ? Is_Unsafe_Entry_Name(directory, r->name, rules)
                        : Is_Unsafe_Directory_Name(r->name, rules);
    return r->rule ? RECORD_UNSAFE_NAME : RECORD_OK;
}

extern "C" int Records_Directory_Recorded(struct Records *r)
{
    return r->table && !Entry_Table_Directory_Matches(r->table, r->name, r->name_bytes)
               ? RECORD_NOT_AS_RECORDED
               : RECORD_OK;
}

extern "C" int Records_Row(struct Records *r)
{
    int listed;

    if (!r->table)
        return RECORD_OK;
    listed = Entry_Table_Next_Row(r->table, TABLE_SOURCE(r), &r->row);
    return listed > 0 ? RECORD_OK : listed < 0 ? RECORD_READ_FAILED : RECORD_NOT_IN_TABLE;
}

extern "C" int Records_Size(struct Records *r)
{
    byte field[QELPAK_SIZE_FIELD];

    if (Source_Read(r->source, field, sizeof field) != sizeof field)
        return Short(r, RECORD_SIZE_CUT);
    r->size = r->size_field = Read_Dword(field);
    if (r->table && (r->table->columns & QELPAK_READ_COLUMNS & QELPAK_COLUMN_SIZE))
        r->size = r->row.size;
    // `at` is now ahead of the source, which stands at the content's first byte; a caller that
    // skips the content seeks to `at`.
    r->at += QELPAK_SIZE_FIELD + (File_Offset)r->size;
    return RECORD_OK;
}

// The record's start is worked back from `at`, so nothing may move `at` in between. With `base` 1,
// a 6-byte name, a 4-byte size field and 10 bytes of content, `at` is 21 and the offset 21 - 1 -
// 10 - 4 - 6 = 0.
extern "C" int Records_Recorded(struct Records *r)
{
    if (!r->table)
        return RECORD_OK;
#if QELPAK_HAS_BLOCKS
    /* `at` is past the content, which the size field says. */
    if ((r->table->columns & QELPAK_COLUMN_OFFSET) &&
        r->row.offset != (unsigned long long)(r->at - r->base) - r->size - QELPAK_SIZE_FIELD - r->name_bytes)
        return RECORD_NOT_AS_RECORDED;
#endif
    // A row size of 5 GiB (0x140000000) agrees with a size field of 0x40000000.
    if ((r->table->columns & QELPAK_READ_COLUMNS & QELPAK_COLUMN_SIZE) && (dword)r->size != r->size_field)
        return RECORD_NOT_AS_RECORDED;
    return !Entry_Table_Entry_Matches(r->table, &r->row, r->name, r->name_bytes, r->size_field)
               ? RECORD_NOT_AS_RECORDED
               : RECORD_OK;
}

#if QELPAK_HAS_LINKS
extern "C" int Records_Link(struct Records *r, char *text)
{
    unsigned length = (unsigned)r->size;
    unsigned k;

    // Set ahead of each test that may refuse, so `rule` means something only with
    // RECORD_UNSAFE_NAME.
    r->rule = NAME_LINK_TOO_LONG;
    // Tests the full size, since `length` may have lost its high bits; past this point it is
    // exact.
    if (r->size > QELPAK_MAX_LINK_LENGTH)
        return RECORD_UNSAFE_NAME;
    if (Source_Read(r->source, text, length) != length)
        return Short(r, RECORD_CONTENT_CUT);
    text[length] = 0;
    if (r->table && Checksum_Update(0, text, length) != r->row.content)
        return RECORD_CONTENT_MISMATCH;
    r->rule = NAME_LINK_ZERO;
    for (k = 0; k < length; k++)
        if (!text[k])
            return RECORD_UNSAFE_NAME;
    return RECORD_OK;
}

extern "C" int Records_Judge_Link(struct Records *r, const char *target, unsigned rules)
{
    r->rule = Is_Unsafe_Link_Target(r->name, target, rules);
    return r->rule ? RECORD_UNSAFE_NAME : RECORD_OK;
}
#endif

extern "C" int Records_Pass(struct Records *r, byte *block, unsigned block_size, dword *checksum)
{
    Content_Size left = r->size;
    unsigned want;

    // A size of 10000 with blocks of 4096 reads 4096, 4096 and 1808 bytes; size 0 reads nothing.
    // `block_size` must not be 0, or `left` would never shrink.
    for (; left > 0; left -= want) {
        want = left < block_size ? (unsigned)left : block_size;
        if (Source_Read(r->source, block, want) != want)
            return Short(r, RECORD_CONTENT_CUT);
        // Continues from the caller's starting value.
        if (checksum)
            *checksum = Checksum_Update(*checksum, block, want);
    }
    return RECORD_OK;
}

extern "C" int Records_End(const struct Records *r)
{
    return r->table && r->table->entries_read < r->table->entry_count ? RECORD_ENTRIES_MISSING : RECORD_OK;
}
