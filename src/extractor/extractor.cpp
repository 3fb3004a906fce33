#include "extractor.h"

#include "../format/names.h"

char str[QELPAK_NAME_BUFFER];

/* The directory record's name: every entry must lie inside it. */
static char directory[QELPAK_NAME_BUFFER];

extern "C" const char *const Failure_Message[FAILURE_KINDS] = {
    "",
    "Error opening %s\n",
    "Unexpected end of file encountered\n",
    "Error name too long in archive\n",
    "Error reading archive\n",
    "Error reading directory name from archive\n",
    "Error unsafe path: %s\n",
    "Error creating directory\n",
    "Error creating file: %s\n",
    "Error reading file size\n",
    "Error decoding stored file\n",
    "Error writing file: %s\n",
};

/* Content moves through this block; its size bounds the memory we use
 * whatever the stored sizes are.  A host with less room sets a smaller
 * one. */
#ifndef QELPAK_COPY_BLOCK
#define QELPAK_COPY_BLOCK 65536
#endif
static byte buffer[QELPAK_COPY_BLOCK];

/* A name as it may reach a terminal: runs of plain bytes as they are,
 * each control byte as '?'. */
static void Print_Name(FILE *out, const char *name)
{
    const char *run = name;

    for (;; name++) {
        if (*name && Shown_Character(*name) == *name)
            continue;
        fwrite(run, 1, (size_t)(name - run), out);
        if (!*name)
            return;
        fwrite("?", 1, 1, out);
        run = name + 1;
    }
}

/* One message: `format` holds at most one "%s", filled with `name`.
 * Written piecewise so the stub does not carry a printf formatter. */
static void Print(FILE *out, const char *format, const char *name)
{
    const char *p = format;

    while (*p && !(p[0] == '%' && p[1] == 's'))
        p++;
    fwrite(format, 1, (size_t)(p - format), out);
    if (*p) {
        Print_Name(out, name);
        fputs(p + 2, out);
    }
}

/* The first failure of a step: its message, and the kind in `error`. */
static void Fail(FILE *out, int *error, int kind, const char *name)
{
    Print(out, Failure_Message[kind], name);
    *error = kind;
}

int Read_Archive_Name(FILE *archive, int *error, FILE *out)
{
    int done = 0;
    int i = 0;
    int c;

    while (!done) {
        if (feof(archive)) {
            done = 1;
            Fail(out, error, FAILURE_END_OF_FILE, "");
        } else if (i == QELPAK_NAME_BUFFER) {
            done = 1;
            str[QELPAK_NAME_BUFFER - 1] = 0;
            Fail(out, error, FAILURE_NAME_TOO_LONG, "");
        } else if ((c = getc(archive)) == EOF) {
            if (ferror(archive)) {
                done = 1;
                Fail(out, error, FAILURE_READING_ARCHIVE, "");
            } else if (i == 0) {
                done = 1; /* nothing there */
            }
        } else {
            str[i++] = (char)c;
            if (c == 0)
                done = 1;
        }
    }
    return i;
}

int Process_File_Data(struct World *world, FILE *archive, FILE *outfile, dword outfile_size)
{
    dword n = 0;
    size_t want;
    size_t count;
    int ok = 1;

    /* The host may move most of it itself; the loop below does what is
     * left and meets any end or failure that stopped it. */
    if (world->copy_data)
        n = world->copy_data(world, archive, outfile, outfile_size);
    while (n < outfile_size && ok) {
        want = outfile_size - n;
        if (want > sizeof buffer)
            want = sizeof buffer;
        count = fread(buffer, 1, want, archive);
        if (count < want)
            ok = 0; /* end of the archive or a failed read */
        if (count > 0 && fwrite(buffer, 1, count, outfile) != count)
            ok = 0;
        n += (dword)count;
    }
    return ok;
}

/* The size field, least significant byte first.  0 when it is not there
 * whole. */
static int Read_File_Size(FILE *archive, dword *file_size)
{
    byte b[QELPAK_SIZE_FIELD];

    if (fread(b, 1, sizeof b, archive) != sizeof b)
        return 0;
    *file_size = (dword)b[0] | (dword)b[1] << 8 | (dword)b[2] << 16 | (dword)b[3] << 24;
    return 1;
}

/* The copy failed: say whether writing, reading or the archive's end was
 * to blame. */
static int Copy_Failure(FILE *archive, FILE *fp)
{
    if (ferror(fp))
        return FAILURE_WRITING;
    if (ferror(archive))
        return FAILURE_READING_ARCHIVE;
    return FAILURE_DECODING;
}

static void Copy_Name(char *to, const char *from)
{
    while ((*to++ = *from++) != 0)
        ;
}

static const char *const copyright = "Copyright (c) 2026 the QELPAK developers\n";

int Run_Extraction(struct World *world, const char *path, dword data_offset, FILE *out)
{
    int error = 0;
    FILE *archive;
    FILE *fp;
    dword file_size;
    int i;

    Print(out, "QELPAK file extraction utility\n", "");
    Print(out, copyright, "");

    archive = world->open_archive(world, path);
    if (!archive) {
        Fail(out, &error, FAILURE_OPENING, path);
    } else if (fseek(archive, (long)data_offset, SEEK_SET) != 0) {
        /* Only where a long cannot hold the offset; reading from the
         * wrong place would take the image for the archive. */
        Fail(out, &error, FAILURE_READING_ARCHIVE, "");
    }

    if (!error) {
        i = Read_Archive_Name(archive, &error, out);
        if (!error && i == 0)
            Fail(out, &error, FAILURE_NO_DIRECTORY_NAME, "");
    }

    if (!error) {
        Print(out, "Creating directory: %s\n", str);
        if (Is_Unsafe_Directory_Name(str, world->name_rules))
            Fail(out, &error, FAILURE_UNSAFE_PATH, str);
        else if (world->make_directory(world, str) != 0)
            Fail(out, &error, FAILURE_CREATING_DIRECTORY, "");
        Copy_Name(directory, str);

        if (!error) {
            while (!feof(archive) && !error) {
                fp = 0;
                str[0] = 0;
                file_size = 0;

                Read_Archive_Name(archive, &error, out);
                if (feof(archive) || error)
                    continue; /* the end of the archive, or a bad name */

                /* The whole name is judged before anything is made for it. */
                Print(out, "Extracting: %s\n", str);
                if (Is_Unsafe_Entry_Name(directory, str, world->name_rules))
                    Fail(out, &error, FAILURE_UNSAFE_PATH, str);
                else if (!(fp = world->create_file(world, str)))
                    Fail(out, &error, FAILURE_CREATING_FILE, str);

                if (!error && !Read_File_Size(archive, &file_size))
                    Fail(out, &error, ferror(archive) ? FAILURE_READING_ARCHIVE : FAILURE_READING_SIZE,
                         "");

                if (!error && !Process_File_Data(world, archive, fp, file_size))
                    Fail(out, &error, Copy_Failure(archive, fp), str);

                /* Buffered bytes reach the disk only here, so a full disk
                 * may first show at the close. */
                if (fp && fclose(fp) != 0 && !error)
                    Fail(out, &error, FAILURE_WRITING, str);
            }
            Print(out, "Done\n", "");
        }
    }

    if (archive)
        fclose(archive);
    return error;
}
