#include "entry_table.h"

#include "checksum.h"

static const byte table_magic[QELPAK_TABLE_MAGIC_SIZE] = {QELPAK_TABLE_MAGIC_BYTES};

static int Read_At(struct Byte_Source *source, dword offset, byte *data, unsigned size)
{
    if (Source_Position(source, (File_Offset)offset) != 0)
        return 0;
    return Source_Read(source, data, size) == size;
}

/* The bytes of each column whose size is known, by bit. */
static const byte column_sizes[] = {4, 2, 4, 8, 8, QELPAK_TIME_SIZE, 4};

extern "C" unsigned Entry_Table_Known_Length(dword columns)
{
    unsigned length = 0;
    unsigned bit;

    for (bit = 0; bit < sizeof column_sizes; bit++)
        if (columns & (1u << bit))
            length += column_sizes[bit];
    return length;
}

static unsigned long long Read_Qword(const byte *p)
{
    return Read_Dword(p) | (unsigned long long)Read_Dword(p + 4) << 32;
}

extern "C" void Entry_Table_Time(const byte *p, struct Entry_Time *time)
{
    time->seconds = (long long)Read_Qword(p);
    time->nanoseconds = Read_Dword(p + 8);
}

extern "C" void Entry_Table_Row(dword columns, const byte *p, struct Entry_Row *row)
{
    unsigned word = QELPAK_MODE_ABSENT;

    row->content = Read_Dword(p);
    p += 4;
    if (columns & QELPAK_COLUMN_MODE) {
        word = (unsigned)p[0] | (unsigned)p[1] << 8;
        p += 2;
    }
    row->mode = word == QELPAK_MODE_ABSENT ? QELPAK_MODE_ABSENT : word & QELPAK_MODE_BITS;
    row->record = 0;
    if (columns & QELPAK_COLUMN_RECORD) {
        row->record = Read_Dword(p);
        p += 4;
    }
#if QELPAK_HAS_BLOCKS
    row->offset = columns & QELPAK_COLUMN_OFFSET ? Read_Qword(p) : 0;
#endif
    if (columns & QELPAK_COLUMN_OFFSET)
        p += 8;
    row->size = 0;
    if (columns & QELPAK_COLUMN_SIZE) {
        /* A build without big sizes keeps the low bits: the table that
         * needs more requires the column, which such a build refuses. */
        row->size = (Content_Size)(QELPAK_HAS_BIG_SIZES ? Read_Qword(p) : Read_Dword(p));
        p += 8;
    }
    row->timed = QELPAK_HAS_TIMES && (columns & QELPAK_COLUMN_TIME);
    if (row->timed)
        Entry_Table_Time(p, &row->time);
    if (columns & QELPAK_COLUMN_TIME)
        p += QELPAK_TIME_SIZE;
    row->link = QELPAK_HAS_LINKS && (columns & QELPAK_COLUMN_LINK) ? Read_Dword(p) : QELPAK_LINK_NONE;
}

extern "C" void Entry_Table_Rewind(struct Entry_Table *table)
{
    table->entries_read = 0;
    table->at = 0;
    table->have = 0;
}

/* Every row once, for what the checksum cannot tell: times and sizes in
 * their ranges.  The rows are read from the first again afterwards. */
static enum Table_Fault Check_Rows(struct Entry_Table *table, struct Byte_Source *source)
{
    struct Entry_Row row;
    int listed;

    Entry_Table_Rewind(table);
    if (!(table->columns & QELPAK_READ_COLUMNS & (QELPAK_COLUMN_TIME | QELPAK_COLUMN_SIZE)))
        return TABLE_SOUND;
    while ((listed = Entry_Table_Next_Row(table, source, &row)) > 0) {
        if (row.timed && row.time.nanoseconds >= QELPAK_NANOSECONDS)
            return TABLE_NANOSECONDS;
#if QELPAK_HAS_BIG_SIZES
        if (row.size > 0xFFFFFFFFu && !(table->required & QELPAK_COLUMN_SIZE))
            return TABLE_SIZE_UNREQUIRED;
#endif
    }
    if (listed < 0)
        return TABLE_UNREADABLE;
    Entry_Table_Rewind(table);
    return TABLE_SOUND;
}

static const byte section_magic[QELPAK_SECTION_MAGIC_SIZE] = {QELPAK_SECTION_MAGIC_BYTES};

/* The directory section at `table->section_at`, which must end at or
 * before `limit`: header, each directory's time and name, the count and
 * the checksum, in one pass. */
static enum Table_Fault Read_Section(struct Entry_Table *table, struct Byte_Source *source, dword limit,
                                     byte *scratch, unsigned scratch_size)
{
    byte *head = table->block;
    dword at = table->section_at;
    dword checksum;
    dword left;
    dword count = 0;
    unsigned item = 0; /* bytes of the current directory read, its name's among them */
    unsigned want;
    unsigned k;

    if (at > limit || limit - at < QELPAK_SECTION_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_NO_SECTION;
    if (!Read_At(source, at, head, QELPAK_SECTION_HEADER_SIZE))
        return TABLE_UNREADABLE;
    for (k = 0; k < QELPAK_SECTION_MAGIC_SIZE; k++)
        if (head[k] != section_magic[k])
            return TABLE_SECTION_MAGIC;
    if (Read_Dword(head + QELPAK_SECTION_VERSION_AT) != QELPAK_SECTION_VERSION)
        return TABLE_SECTION_VERSION;
    table->section_length = Read_Dword(head + QELPAK_SECTION_LENGTH_AT);
    table->run_flags = Read_Dword(head + QELPAK_SECTION_FLAGS_AT);
    table->section_count = Read_Dword(head + QELPAK_SECTION_COUNT_AT);
    if (table->section_length > limit - at ||
        table->section_length < QELPAK_SECTION_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_SECTION_LENGTH;
    if (table->run_flags & ~QELPAK_RUN_FLAGS_KNOWN)
        return TABLE_RUN_FLAGS;

    checksum = Checksum_Update(0, head, QELPAK_SECTION_HEADER_SIZE);
    left = table->section_length - QELPAK_SECTION_HEADER_SIZE - QELPAK_TABLE_CHECKSUM_SIZE;
    while (left > 0) {
        want = left < scratch_size ? (unsigned)left : scratch_size;
        if (Source_Read(source, scratch, want) != want)
            return TABLE_UNREADABLE;
        checksum = Checksum_Update(checksum, scratch, want);
        for (k = 0; k < want; k++) {
            /* The time's 12 bytes, kept in `head` behind the header, then
             * the name up to its zero byte. */
            if (item < QELPAK_TIME_SIZE) {
                head[QELPAK_SECTION_HEADER_SIZE + item++] = scratch[k];
                if (item == QELPAK_TIME_SIZE &&
                    Read_Dword(head + QELPAK_SECTION_HEADER_SIZE + 8) >= QELPAK_NANOSECONDS)
                    return TABLE_NANOSECONDS;
            } else if (scratch[k]) {
                if (++item > QELPAK_TIME_SIZE + QELPAK_MAX_NAME_LENGTH)
                    return TABLE_SECTION_NAME;
            } else {
                item = 0;
                count++;
            }
        }
        left -= want;
    }
    table->names_held = count;
    table->checksum_found = checksum;
    if (item != 0 || count != table->section_count)
        return TABLE_SECTION_COUNT;
    if (Source_Read(source, head, QELPAK_TABLE_CHECKSUM_SIZE) != QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_UNREADABLE;
    return Read_Dword(head) != checksum ? TABLE_SECTION_CHECKSUM : TABLE_SOUND;
}

extern "C" enum Table_Fault Entry_Table_Read(struct Entry_Table *table, struct Byte_Source *source,
                                             dword offset, dword limit, byte *scratch, unsigned scratch_size)
{
    byte *head = table->block;
    dword checksum;
    dword left;
    dword names_at;
    dword at;
    dword header = QELPAK_TABLE_HEADER_SIZE;
    dword columns;
    dword required;
    dword names = 0;
    unsigned name_length = 0;
    unsigned want;
    unsigned k;
    enum Table_Fault fault;

    Entry_Table_Rewind(table);
    table->section_at = 0;
    table->section_length = 0;
    table->run_flags = 0;
    table->section_count = 0;
    if (offset > limit || limit - offset < QELPAK_TABLE_V1_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_NO_ROOM;
    if (!Read_At(source, offset, head, QELPAK_TABLE_V1_HEADER_SIZE))
        return TABLE_UNREADABLE;
    for (k = 0; k < QELPAK_TABLE_MAGIC_SIZE; k++)
        if (head[k] != table_magic[k])
            return TABLE_NO_MAGIC;
    table->version = Read_Dword(head + QELPAK_TABLE_VERSION_AT);
    table->length = Read_Dword(head + QELPAK_TABLE_LENGTH_AT);
    table->entry_count = Read_Dword(head + QELPAK_TABLE_ENTRIES_AT);
    table->directory_count = Read_Dword(head + QELPAK_TABLE_DIRECTORIES_AT);
    if (table->version == QELPAK_TABLE_V1_VERSION) {
        header = QELPAK_TABLE_V1_HEADER_SIZE;
        table->row_length = QELPAK_TABLE_V1_ROW_LENGTH;
        table->columns = QELPAK_V1_COLUMNS;
    } else {
        if (table->version != QELPAK_TABLE_VERSION || limit - offset < header + QELPAK_TABLE_CHECKSUM_SIZE)
            return TABLE_VERSION;
        if (!Read_At(source, offset + QELPAK_TABLE_V1_HEADER_SIZE, head + QELPAK_TABLE_V1_HEADER_SIZE,
                     QELPAK_TABLE_HEADER_SIZE - QELPAK_TABLE_V1_HEADER_SIZE))
            return TABLE_UNREADABLE;
        table->row_length = Read_Dword(head + QELPAK_TABLE_ROW_LENGTH_AT);
        table->columns = columns = Read_Dword(head + QELPAK_TABLE_PRESENT_AT);
        table->directory_checksum = Read_Dword(head + QELPAK_TABLE_DIRECTORY_AT);
        table->required = required = Read_Dword(head + QELPAK_TABLE_REQUIRED_AT);
        /* A required column this reader does not know would be ignored;
         * a link column not required would make files of links where a
         * reader skips it. */
        if (!(columns & QELPAK_COLUMN_CONTENT) || (required & ~columns) || (required & ~QELPAK_READ_COLUMNS) ||
            (columns & ~required & QELPAK_COLUMN_LINK))
            return TABLE_COLUMNS;
        if (table->row_length < Entry_Table_Known_Length(columns) ||
            table->row_length > QELPAK_TABLE_MAX_ROW_LENGTH)
            return TABLE_ROW_LENGTH;
    }
    table->rows_at = offset + header;
    if (table->length > QELPAK_TABLE_MAX_LENGTH || table->length > limit - offset ||
        table->length < header + QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_LENGTH;
    if (table->entry_count > (table->length - header - QELPAK_TABLE_CHECKSUM_SIZE) / table->row_length)
        return TABLE_ENTRY_COUNT;

    /* One pass over every byte before the checksum: the checksum, and
     * the directory names counted as they go by. */
    names_at = Entry_Table_Directories(table) - offset;
    checksum = 0;
    at = 0;
    left = table->length - QELPAK_TABLE_CHECKSUM_SIZE;
    if (Source_Position(source, (File_Offset)offset) != 0)
        return TABLE_UNREADABLE;
    while (left > 0) {
        want = left < scratch_size ? (unsigned)left : scratch_size;
        if (Source_Read(source, scratch, want) != want)
            return TABLE_UNREADABLE;
        checksum = Checksum_Update(checksum, scratch, want);
        for (k = 0; k < want; k++, at++) {
            if (at < names_at)
                continue;
            if (scratch[k]) {
                if (++name_length > QELPAK_MAX_NAME_LENGTH)
                    return TABLE_NAME_TOO_LONG;
            } else {
                name_length = 0;
                names++;
            }
        }
        left -= want;
    }
    table->names_held = names;
    table->checksum_found = checksum;
    if (name_length != 0)
        return TABLE_NAME_UNENDED;
    if (names != table->directory_count)
        return TABLE_DIRECTORY_COUNT;
    if (Source_Read(source, head, QELPAK_TABLE_CHECKSUM_SIZE) != QELPAK_TABLE_CHECKSUM_SIZE)
        return TABLE_UNREADABLE;
    if (Read_Dword(head) != checksum)
        return TABLE_CHECKSUM;
    fault = Check_Rows(table, source);
    if (fault || !(QELPAK_READ_COLUMNS & table->columns & QELPAK_COLUMN_TIME))
        return fault;
    table->section_at = offset + table->length;
    return Read_Section(table, source, limit, scratch, scratch_size);
}

extern "C" int Entry_Table_Open(struct Entry_Table *table, FILE *archive, dword offset, dword limit,
                                byte *scratch, unsigned scratch_size)
{
    struct File_Source source;

    return Entry_Table_Read(table, File_Source_Open(&source, archive), offset, limit, scratch, scratch_size);
}

extern "C" dword Entry_Table_Directories(const struct Entry_Table *table)
{
    return table->rows_at + table->entry_count * table->row_length;
}

extern "C" int Entry_Table_Next_Row(struct Entry_Table *table, struct Byte_Source *source,
                                    struct Entry_Row *row)
{
    dword left = table->entry_count - table->entries_read;
    dword fit = QELPAK_TABLE_BLOCK / table->row_length;
    File_Offset back;
    unsigned want;
    int ok;

    if (left == 0)
        return 0;
    if (table->at == table->have) {
        want = (unsigned)(left < fit ? left : fit) * (unsigned)table->row_length;
        back = Source_Tell(source);
        if (back < 0)
            return -1;
        ok = Read_At(source, table->rows_at + table->entries_read * table->row_length, table->block, want);
        if (Source_Position(source, back) != 0 || !ok)
            return -1;
        table->at = 0;
        table->have = want;
    }
    Entry_Table_Row(table->columns, table->block + table->at, row);
    table->at += (unsigned)table->row_length;
    table->entries_read++;
    return 1;
}

extern "C" int Entry_Table_Next(struct Entry_Table *table, FILE *archive, struct Entry_Row *row)
{
    struct File_Source source;

    return Entry_Table_Next_Row(table, File_Source_Open(&source, archive), row);
}

extern "C" dword Entry_Record_Checksum(const char *name, unsigned bytes, dword size)
{
    byte field[QELPAK_SIZE_FIELD];
    unsigned k;

    for (k = 0; k < QELPAK_SIZE_FIELD; k++)
        field[k] = (byte)(size >> 8 * k);
    return Checksum_Update(Checksum_Update(0, name, bytes), field, sizeof field);
}

extern "C" int Entry_Table_Entry_Matches(const struct Entry_Table *table, const struct Entry_Row *row,
                                         const char *name, unsigned bytes, dword size)
{
    return !(table->columns & QELPAK_COLUMN_RECORD) || Entry_Record_Checksum(name, bytes, size) == row->record;
}

extern "C" int Entry_Table_Directory_Matches(const struct Entry_Table *table, const char *name, unsigned bytes)
{
    return table->version == QELPAK_TABLE_V1_VERSION ||
           Checksum_Update(0, name, bytes) == table->directory_checksum;
}
