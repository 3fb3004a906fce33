#include "entry_table.h"

#include "checksum.h"
#include "file_offset.h"

extern "C" dword Read_Dword(const byte *p)
{
    return (dword)p[0] | (dword)p[1] << 8 | (dword)p[2] << 16 | (dword)p[3] << 24;
}

static const byte table_magic[QELPAK_TABLE_MAGIC_SIZE] = {QELPAK_TABLE_MAGIC_BYTES};

static int Read_At(FILE *archive, dword offset, byte *data, unsigned size)
{
    if (Seek_File(archive, (File_Offset)offset, SEEK_SET) != 0)
        return 0;
    return fread(data, 1, size, archive) == size;
}

extern "C" int Entry_Table_Open(struct Entry_Table *table, FILE *archive, dword offset, dword limit,
                                byte *scratch, unsigned scratch_size)
{
    byte *head = table->block;
    dword checksum;
    dword left;
    dword names_at;
    dword at;
    dword names = 0;
    unsigned name_length = 0;
    unsigned want;
    unsigned k;

    table->entries_read = 0;
    table->at = 0;
    table->have = 0;
    if (offset > limit || limit - offset < QELPAK_TABLE_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE ||
        !Read_At(archive, offset, head, QELPAK_TABLE_HEADER_SIZE))
        return -1;
    for (k = 0; k < QELPAK_TABLE_MAGIC_SIZE; k++)
        if (head[k] != table_magic[k])
            return -1;
    table->offset = offset;
    table->length = Read_Dword(head + QELPAK_TABLE_LENGTH_AT);
    table->entry_count = Read_Dword(head + QELPAK_TABLE_ENTRIES_AT);
    table->directory_count = Read_Dword(head + QELPAK_TABLE_DIRECTORIES_AT);
    if (Read_Dword(head + QELPAK_TABLE_VERSION_AT) != QELPAK_TABLE_VERSION ||
        table->length > QELPAK_TABLE_MAX_LENGTH || table->length > limit - offset ||
        table->length < QELPAK_TABLE_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE ||
        table->entry_count >
            (table->length - QELPAK_TABLE_HEADER_SIZE - QELPAK_TABLE_CHECKSUM_SIZE) / QELPAK_TABLE_ENTRY_SIZE)
        return -1;

    /* One pass over every byte before the checksum: the checksum, and
     * the directory names counted as they go by. */
    names_at = Entry_Table_Directories(table) - offset;
    checksum = 0;
    at = 0;
    left = table->length - QELPAK_TABLE_CHECKSUM_SIZE;
    if (Seek_File(archive, (File_Offset)offset, SEEK_SET) != 0)
        return -1;
    while (left > 0) {
        want = left < scratch_size ? (unsigned)left : scratch_size;
        if (fread(scratch, 1, want, archive) != want)
            return -1;
        checksum = Checksum_Update(checksum, scratch, want);
        for (k = 0; k < want; k++, at++) {
            if (at < names_at)
                continue;
            if (scratch[k]) {
                if (++name_length > QELPAK_MAX_NAME_LENGTH)
                    return -1;
            } else {
                name_length = 0;
                names++;
            }
        }
        left -= want;
    }
    if (name_length != 0 || names != table->directory_count ||
        fread(head, 1, QELPAK_TABLE_CHECKSUM_SIZE, archive) != QELPAK_TABLE_CHECKSUM_SIZE ||
        Read_Dword(head) != checksum)
        return -1;
    return 0;
}

extern "C" dword Entry_Table_Directories(const struct Entry_Table *table)
{
    return table->offset + QELPAK_TABLE_HEADER_SIZE + table->entry_count * QELPAK_TABLE_ENTRY_SIZE;
}

extern "C" int Entry_Table_Next(struct Entry_Table *table, FILE *archive, dword *checksum, unsigned *mode)
{
    dword left = table->entry_count - table->entries_read;
    dword from;
    File_Offset back;
    unsigned want;
    unsigned word;
    int ok;

    if (left == 0)
        return 0;
    if (table->at == table->have) {
        want = left < QELPAK_TABLE_BLOCK / QELPAK_TABLE_ENTRY_SIZE
                   ? (unsigned)left * QELPAK_TABLE_ENTRY_SIZE
                   : QELPAK_TABLE_BLOCK;
        from = table->offset + QELPAK_TABLE_HEADER_SIZE + table->entries_read * QELPAK_TABLE_ENTRY_SIZE;
        back = Tell_File(archive);
        if (back < 0)
            return -1;
        ok = Read_At(archive, from, table->block, want);
        if (Seek_File(archive, back, SEEK_SET) != 0 || !ok)
            return -1;
        table->at = 0;
        table->have = want;
    }
    *checksum = Read_Dword(table->block + table->at);
    word = (unsigned)table->block[table->at + 4] | (unsigned)table->block[table->at + 5] << 8;
    *mode = word == QELPAK_MODE_ABSENT ? QELPAK_MODE_ABSENT : word & QELPAK_MODE_BITS;
    table->at += QELPAK_TABLE_ENTRY_SIZE;
    table->entries_read++;
    return 1;
}
