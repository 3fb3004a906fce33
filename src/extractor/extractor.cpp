#include "extractor.h"

char str[QELPAK_NAME_BUFFER];

/* Content moves through this block; its size bounds the memory we use
 * whatever the stored sizes are.  A host with less room sets a smaller
 * one. */
#ifndef QELPAK_COPY_BLOCK
#define QELPAK_COPY_BLOCK 65536
#endif
static byte buffer[QELPAK_COPY_BLOCK];

/* One message: `format` holds at most one "%s", filled with `name`.
 * Written piecewise so the stub does not carry a printf formatter. */
static void Print(FILE *out, const char *format, const char *name)
{
    const char *p = format;

    while (*p && !(p[0] == '%' && p[1] == 's'))
        p++;
    fwrite(format, 1, (size_t)(p - format), out);
    if (*p) {
        fputs(name, out);
        fputs(p + 2, out);
    }
}

int Read_Archive_Name(FILE *archive, int *error, FILE *out)
{
    int done = 0;
    int i = 0;
    int c;

    while (!done) {
        if (feof(archive)) {
            done = 1;
            Print(out, "Unexpected end of file encountered\n", "");
            *error = 1;
        } else if (i == QELPAK_NAME_BUFFER) {
            done = 1;
            str[QELPAK_NAME_BUFFER - 1] = 0;
            Print(out, "Error name too long in archive\n", "");
            *error = 1;
        } else if ((c = getc(archive)) == EOF) {
            if (ferror(archive)) {
                done = 1;
                Print(out, "Error reading archive\n", "");
                *error = 1;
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

int Process_File_Data(FILE *archive, FILE *outfile, dword outfile_size)
{
    dword n;
    size_t want;
    size_t count;
    int ok = 1;

    /* The host may move most of it in the kernel; the loop below does
     * what is left and meets any end or failure that stopped it. */
    n = Platform_Copy_Data(archive, outfile, outfile_size);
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
static void Report_Copy_Failure(FILE *archive, FILE *fp, FILE *out)
{
    if (ferror(fp))
        Print(out, "Error writing file: %s\n", str);
    else if (ferror(archive))
        Print(out, "Error reading archive\n", "");
    else
        Print(out, "Error decoding stored file\n", "");
}

static const char *const copyright = "Copyright (c) 2026 the QELPAK developers\n";

int Run_Extraction(const struct World *world, const char *path, dword data_offset, FILE *out)
{
    int error = 0;
    FILE *archive;
    FILE *fp;
    dword file_size;
    int i;

    Print(out, "QELPAK file extraction utility\n", "");
    Print(out, copyright, "");

    archive = world->open_archive(path);
    if (!archive) {
        Print(out, "Error opening %s\n", path);
        error = 1;
    } else if (fseek(archive, (long)data_offset, SEEK_SET) != 0) {
        /* Only where a long cannot hold the offset; reading from the
         * wrong place would take the image for the archive. */
        Print(out, "Error reading archive\n", "");
        error = 1;
    }

    if (!error) {
        i = Read_Archive_Name(archive, &error, out);
        if (!error && i == 0) {
            Print(out, "Error reading directory name from archive\n", "");
            error = 1;
        }
    }

    if (!error) {
        Print(out, "Creating directory: %s\n", str);
        if (Is_Unsafe_Path(str)) {
            Print(out, "Error unsafe path: %s\n", str);
            error = 1;
        } else if (world->make_directory(str) != 0) {
            Print(out, "Error creating directory\n", "");
            error = 1;
        }

        if (!error) {
            while (!feof(archive) && !error) {
                fp = 0;
                str[0] = 0;
                file_size = 0;

                Read_Archive_Name(archive, &error, out);
                if (feof(archive) || error)
                    continue; /* the end of the archive, or a bad name */

                Print(out, "Extracting: %s\n", str);
                if (Is_Unsafe_Path(str)) {
                    Print(out, "Error unsafe path: %s\n", str);
                    error = 1;
                } else if (!(fp = world->create_file(str))) {
                    Print(out, "Error creating file: %s\n", str);
                    error = 1;
                }

                if (!error && !Read_File_Size(archive, &file_size)) {
                    Print(out, ferror(archive) ? "Error reading archive\n" : "Error reading file size\n",
                          "");
                    error = 1;
                }

                if (!error && !Process_File_Data(archive, fp, file_size)) {
                    Report_Copy_Failure(archive, fp, out);
                    error = 1;
                }

                /* Buffered bytes reach the disk only here, so a full disk
                 * may first show at the close. */
                if (fp && fclose(fp) != 0 && !error) {
                    Print(out, "Error writing file: %s\n", str);
                    error = 1;
                }
            }
            Print(out, "Done\n", "");
        }
    }

    if (archive)
        fclose(archive);
    return error;
}
