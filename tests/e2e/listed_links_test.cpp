// qelpak list and info on files whose entry table holds the size, time and
// link columns and the directory section: links shown as tar shows them,
// times in UTC, sizes past 4 GiB, and why a table of them is damaged.
// The files are laid out here byte by byte, so that what the readers are
// shown is exactly what the test says.
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <optional>

namespace qelpak::e2e {
namespace {

// Turns each byte into two lower-case hex digits, to compare with the "target_hex" fields of the
// JSON listing. "a" gives "61", and the escape byte gives "1b".
std::string hex_of(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        // Two digits and the terminating zero that snprintf writes.
        char digits[3];
        // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed;
        // %02x would otherwise be handed a value of eight digits, cut off by the three-byte
        // buffer.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        text += digits;
    }
    return text;
}

// Appends the low `bytes` bytes of `value`, lowest first, whatever the byte order of the host.
// Higher bits are dropped silently, which write() relies on for the 32-bit size field. `bytes` may
// be at most 8, since a shift by 64 or more is undefined.
void put(std::string &out, std::uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

// One entry of the archive. Layout writes it twice: as a row of the entry table and as a record
// (name, size, content) in the archive itself. The constructor's defaults let a regular file be
// written in the tests with four values.
struct Item {
    Item(std::string item_name, std::string item_content, std::uint16_t item_mode,
         std::optional<Entry_Time> item_time, std::uint32_t item_link = QELPAK_LINK_NONE,
         std::optional<std::uint64_t> item_size = std::nullopt)
        : name(std::move(item_name)), content(std::move(item_content)), mode(item_mode), time(item_time),
          link(item_link), size(item_size)
    {
    }
    std::string name;
    // For a link this is what it points to: the text of a symbolic link, or the stored name of the
    // entry a hard link shares.
    std::string content;
    std::uint16_t mode;
    // Without a value the row still has its time field, filled with zeros.
    std::optional<Entry_Time> time;
    // QELPAK_LINK_NONE for a regular file, QELPAK_LINK_SYMBOLIC for a symbolic link, and otherwise
    // the number of the entry a hard link belongs to, counted from 1.
    std::uint32_t link;
    // The size column where it is not the content's own size (a content
    // past 4 GiB, stored as a hole).
    std::optional<std::uint64_t> size;
};

// Describes a whole test file and builds it: table() lays out the entry table and directory
// section, write() puts them between the stub and the archive. Each member can be bent on its own,
// and since checksums are computed from the bent values, a test meets the rule it is after and not
// a checksum error.
struct Layout {
    std::string directory = "app";
    // The order here is the order of both the rows and the records, and the one hard links count
    // by.
    std::vector<Item> items;
    // Names of empty directories. They stand behind the rows within the entry table, so the
    // table's checksum covers them, and they have no record in the archive.
    std::vector<std::string> empty;
    std::vector<std::pair<std::string, Entry_Time>> times;  // the section's
    // Which fields a row holds. The content checksum is written to every row whether its bit is
    // set or not, so clearing that bit would leave the rows at odds with the header.
    std::uint32_t columns = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD |
                            QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME | QELPAK_COLUMN_LINK;
    // The columns a reader has to understand. Size or link in here, and not merely in `columns`,
    // is what puts a lead byte before the archive; see leads().
    std::uint32_t required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | QELPAK_COLUMN_LINK;
    // The run flags in the header of the directory section, which are lost when no section is
    // written.
    std::uint32_t flags = 0;
    bool section = true;  // written wherever the time column is
    std::optional<char> lead;  // the byte at data_offset; by default as the table requires

    bool leads() const { return required & (QELPAK_COLUMN_SIZE | QELPAK_COLUMN_LINK); }

    // Builds the bytes between the stub and the archive. The rows and names come first because the
    // header states their total size; the table's checksum closes it, and the directory section
    // with a checksum of its own follows.
    std::string table() const
    {
        // Starts with the 4 bytes of the content checksum. With all columns a row is 4 + 2 + 4 + 8
        // + 12 + 4 = 34 bytes.
        std::uint32_t row = 4;
        for (auto [bit, size] : {std::pair{QELPAK_COLUMN_MODE, 2}, {QELPAK_COLUMN_RECORD, 4},
                                 {QELPAK_COLUMN_SIZE, 8}, {QELPAK_COLUMN_TIME, 12}, {QELPAK_COLUMN_LINK, 4}})
            row += columns & bit ? size : 0;
        std::string rows, names;
        for (const Item &item : items) {
            const std::uint64_t size = item.size.value_or(item.content.size());
            // Taken over the bytes of `content` alone; where the size column is larger, the zeros
            // of the hole are not part of it.
            put(rows, format::checksum_of(item.content), 4);
            if (columns & QELPAK_COLUMN_MODE)
                put(rows, item.mode, 2);
            // The size is cut to 32 bits, the same value that write() puts into the record's size
            // field.
            if (columns & QELPAK_COLUMN_RECORD)
                put(rows, format::record_checksum(item.name, static_cast<std::uint32_t>(size)), 4);
            if (columns & QELPAK_COLUMN_SIZE)
                put(rows, size, 8);
            if (columns & QELPAK_COLUMN_TIME) {
                // Seconds before 1970 are negative; the cast keeps their two's complement bits, so
                // all 8 bytes carry the sign.
                put(rows, static_cast<std::uint64_t>(item.time ? item.time->seconds : 0), 8);
                put(rows, item.time ? item.time->nanoseconds : 0, 4);
            }
            if (columns & QELPAK_COLUMN_LINK)
                put(rows, item.link, 4);
        }
        // Adding the character '\0' really appends a zero byte, while a "\0" literal would count
        // as an empty string and leave the names without their ends.
        for (const std::string &name : empty)
            names += name + '\0';
        std::string out = "QELPAKTB";
        put(out, QELPAK_TABLE_VERSION, 4);
        // The size counts the checksum too, which is appended only later: hence the 4.
        put(out, QELPAK_TABLE_HEADER_SIZE + rows.size() + names.size() + 4, 4);
        put(out, items.size(), 4);
        put(out, empty.size(), 4);
        put(out, row, 4);
        put(out, columns, 4);
        put(out, required, 4);
        put(out, format::directory_checksum(directory), 4);
        out += rows + names;
        // The argument is computed before put() appends, so the checksum covers the header, rows
        // and names but not itself. It has to come before the section, which is outside the
        // table's size.
        put(out, format::checksum_of(out), 4);
        // Turning off `section` while the time column stays makes the "no section" case of
        // DamagedTimesAndSections.
        if (section && (columns & QELPAK_COLUMN_TIME)) {
            std::string dirs;
            // 12 bytes of time and then the name with its zero byte: "app" takes 12 + 4 = 16
            // bytes. The tests that work out the section's size count this way.
            for (const auto &[name, time] : times) {
                put(dirs, static_cast<std::uint64_t>(time.seconds), 8);
                put(dirs, time.nanoseconds, 4);
                dirs += name + '\0';
            }
            std::string s = "QELPAKDT";
            put(s, QELPAK_SECTION_VERSION, 4);
            // As in the table, the size includes the 4 bytes of the checksum that is still to
            // come.
            put(s, QELPAK_SECTION_HEADER_SIZE + dirs.size() + 4, 4);
            put(s, flags, 4);
            put(s, times.size(), 4);
            s += dirs;
            put(s, format::checksum_of(s), 4);
            out += s;
        }
        return out;
    }

    // The whole file, written to `path`: a content whose size column
    // passes its bytes is a hole the file system keeps sparse.
    void write(const fs::path &path) const
    {
        // The file begins with the unchanged bytes of the sfx stub; the two patches below make it
        // point to what is appended.
        std::string bytes = read_bytes(sfx_path());
        const std::size_t field = format::data_offset_field(bytes);
        const std::string gap = table();
        // Both patches have to run before `gap` is appended: the table starts where the stub ends,
        // at bytes.size(), and the data offset lies gap.size() behind that.
        format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(bytes.size()));
        format::patch_data_offset(bytes, static_cast<std::uint32_t>(bytes.size() + gap.size()));
        bytes += gap;
        // A given lead byte is written even where the table requires none; otherwise a zero byte
        // stands there if leads() asks for one.
        if (lead)
            bytes += *lead;
        else if (leads())
            bytes += '\0';
        // The stored stream starts here, behind the lead byte, so the first record is at byte 4 of
        // it for "app".
        bytes += directory + '\0';
        std::ofstream out(path, std::ios::binary);
        for (const Item &item : items) {
            const std::uint64_t size = item.size.value_or(item.content.size());
            bytes += item.name + '\0';
            // Only the low 32 bits fit: a size of 2^32 + 7 is written as 7, and the size column
            // holds the rest.
            put(bytes, size, 4);
            bytes += item.content;
            // Writes out what has gathered, then moves the file position over the missing bytes.
            // Seeking alone does not lengthen the file; the next write does, and the skipped range
            // reads as zeros. An item with a hole therefore needs another item behind it.
            if (size > item.content.size()) {
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                out.seekp(static_cast<std::streamoff>(size - item.content.size()), std::ios::cur);
                // These bytes are on disk already; kept, they would be written a second time
                // behind the hole.
                bytes.clear();
            }
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushes the stream, so that the tool finds the whole file.
        out.close();
        fs::permissions(path, fs::perms(0755));
    }
};

constexpr Entry_Time old_time{631249445, 123456789};   // 1990-01-02 03:04:05
constexpr Entry_Time new_time{1798192800, 500000000};  // 2026-12-25 10:00:00
// Lies before 1970, so its seconds are negative: a reader that took them as unsigned would show a
// wrong date.
constexpr Entry_Time moon_time{-14182940, 0};          // 1969-07-20 20:17:40

// A library with its versioned names, a second name of one file and an
// empty directory, every time kept.
Layout library()
{
    Layout layout;
    // The sizes are 6 + 4 + 23 + 15 = 48 bytes, the targets of links counted as content. The hard
    // link names entry 2 and stands before the symbolic link, as the run demands. "ELF" is a
    // literal of its own because its E would otherwise be read as a further digit of \x7f.
    layout.items = {
        {"app\\README", "hello\n", 0644, old_time},
        {"app\\lib\\libfoo.so.1.2.3", "\x7f" "ELF", 0755, new_time},
        {"app\\lib\\libfoo.v1", "app\\lib\\libfoo.so.1.2.3", 0755, new_time, 2},
        {"app\\lib\\libfoo.so", "libfoo.so.1.2.3", 0777, moon_time, QELPAK_LINK_SYMBOLIC},
    };
    layout.empty = {"app\\empty"};
    // The section times directories that hold files as well as the empty one, three in all.
    layout.times = {{"app", new_time}, {"app\\lib", old_time}, {"app\\empty", moon_time}};
    return layout;
}

// Gives each test a temporary directory of its own. made() writes a layout there and tool() runs
// qelpak on it, so the tests use bare file names, and the messages they compare hold no path that
// changes from run to run.
class ListedLinks : public ::testing::Test {
  protected:
    // Replaces a file of the same name, which the loops over cases use for "bad.run".
    fs::path made(const std::string &name, const Layout &layout)
    {
        layout.write(dir / name);
        return dir / name;
    }
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }
    TempDir dir;
};

TEST_F(ListedLinks, ListShowsLinksAsTarDoes)
{
    made("lib.run", library());
    const Outcome listed = tool({"list", "lib.run"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // Sizes are aligned to the widest, 23, and the sum takes in the link targets. The short form
    // says nothing of the empty directory.
    EXPECT_EQ(listed.out, lines({"app",
                                 " 6  app\\README",
                                 " 4  app\\lib\\libfoo.so.1.2.3",
                                 "23  app\\lib\\libfoo.v1 link to app\\lib\\libfoo.so.1.2.3",
                                 "15  app\\lib\\libfoo.so -> libfoo.so.1.2.3",
                                 "2 files, 1 symbolic link, 1 hard link, 48 bytes"}));

    // The long form: type and mode, size, time in UTC to the minute (the
    // directory section's for the empty directory), name.
    const Outcome long_form = tool({"list", "-l", "lib.run"});
    EXPECT_EQ(long_form.status, 0) << long_form.err;
    // Seconds are cut off and not rounded: 20:17:40 is shown as 20:17. The table holds only a name
    // for an empty directory, so its mode is question marks and its size blank.
    EXPECT_EQ(long_form.out,
              lines({"app",
                     "-rw-r--r--   6  1990-01-02 03:04  app\\README",
                     "-rwxr-xr-x   4  2026-12-25 10:00  app\\lib\\libfoo.so.1.2.3",
                     "hrwxr-xr-x  23  2026-12-25 10:00  app\\lib\\libfoo.v1 link to app\\lib\\libfoo.so.1.2.3",
                     "lrwxrwxrwx  15  1969-07-20 20:17  app\\lib\\libfoo.so -> libfoo.so.1.2.3",
                     "d?????????      1969-07-20 20:17  app\\empty",
                     "2 files, 1 symbolic link, 1 hard link, 48 bytes, 1 empty directory"}));
}

TEST_F(ListedLinks, JsonGivesTypesTargetsAndTimes)
{
    // Kept in a variable because the expected offsets are computed from its names and contents.
    const Layout layout = library();
    made("lib.run", layout);
    const Outcome listed = tool({"list", "--json", "lib.run"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto doc = nlohmann::json::parse(listed.out);
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["offsets"], "stored_stream");  // behind the lead byte the link column requires
    const auto &entries = doc["entries"];
    // Fatal on failure, since the loop below indexes `expected` by the number of entries.
    ASSERT_EQ(entries.size(), 4u);
    // What the document should say of one entry. A null `target` or `link_to` stands for a JSON
    // null: a regular file has neither, a symbolic link has a target but no entry number.
    struct Expected {
        const char *type;
        nlohmann::json target, link_to;
        long long mtime;
        unsigned mtime_ns;
    };
    const Expected expected[] = {
        {"file", nullptr, nullptr, old_time.seconds, old_time.nanoseconds},
        {"file", nullptr, nullptr, new_time.seconds, new_time.nanoseconds},
        {"hardlink", "app\\lib\\libfoo.so.1.2.3", 2, new_time.seconds, new_time.nanoseconds},
        {"symlink", "libfoo.so.1.2.3", nullptr, moon_time.seconds, 0},
    };
    std::uint64_t offset = 4;  // behind "app\0", the stored stream's first record
    for (std::size_t k = 0; k < entries.size(); ++k) {
        SCOPED_TRACE(k);
        const auto &entry = entries[k];
        EXPECT_EQ(entry["type"], expected[k].type);
        EXPECT_EQ(entry["target"], expected[k].target);
        EXPECT_EQ(entry["target_hex"],
                  expected[k].target.is_null() ? nlohmann::json(nullptr)
                                               : nlohmann::json(hex_of(expected[k].target.get<std::string>())));
        EXPECT_EQ(entry["link_to"], expected[k].link_to);
        EXPECT_EQ(entry["mtime"], expected[k].mtime);
        EXPECT_EQ(entry["mtime_ns"], expected[k].mtime_ns);
        // The offset reported is that of the content, behind the name, its zero byte and the
        // 4-byte size. For the first entry that is 4 + 10 + 1 + 4 = 19, and the next record starts
        // at 19 + 6 = 25.
        offset += layout.items[k].name.size() + 1 + 4;
        EXPECT_EQ(entry["offset"], offset);
        offset += layout.items[k].content.size();
    }
    EXPECT_EQ(doc["check_first"], false);
    // All three directories of the section, in the section's order, and not just the empty one.
    EXPECT_EQ(doc["directory_times"].size(), 3u);
    EXPECT_EQ(doc["directory_times"][0]["name"], "app");
    EXPECT_EQ(doc["directory_times"][0]["mtime"], new_time.seconds);
    EXPECT_EQ(doc["directory_times"][0]["mtime_ns"], new_time.nanoseconds);
    EXPECT_EQ(doc["directory_times"][2]["name"], "app\\empty");
    EXPECT_EQ(doc["directory_times"][2]["mtime"], moon_time.seconds);
    EXPECT_EQ(doc["entry_table"]["columns"],
              nlohmann::json({"content_checksum", "mode", "record_checksum", "size", "time", "link"}));
    EXPECT_EQ(doc["entry_table"]["required"], nlohmann::json({"content_checksum", "record_checksum", "link"}));
    EXPECT_EQ(doc["entry_table"]["section"]["directory_count"], 3);
    EXPECT_EQ(doc["entry_table"]["section"]["flags"], 0);
    EXPECT_EQ(doc["intact"], true);

    // The run flag, said in both documents.
    Layout checked = layout;
    checked.flags = QELPAK_RUN_CHECK_FIRST;
    made("checked.run", checked);
    EXPECT_EQ(nlohmann::json::parse(tool({"list", "--json", "checked.run"}).out)["check_first"], true);
    EXPECT_EQ(nlohmann::json::parse(tool({"info", "--json", "checked.run"}).out)["check_first"], true);
}

TEST_F(ListedLinks, InfoTellsColumnsSectionAndLinks)
{
    Layout layout = library();
    layout.flags = QELPAK_RUN_CHECK_FIRST;
    made("lib.run", layout);
    const Outcome info = tool({"info", "lib.run"});
    EXPECT_EQ(info.status, 0) << info.err;
    // The table starts right behind the stub, so the stub's size is also the table's offset.
    const std::uint64_t stub = fs::file_size(sfx_path());
    const std::string table = layout.table();
    // Takes the section off the end: its header, the checksum (4), three times of 12 bytes, and
    // the names with their zero bytes, "app" 4, "app\lib" 8 and "app\empty" 10.
    const std::uint64_t table_size = table.size() - (QELPAK_SECTION_HEADER_SIZE + 4 + 3 * 12 + 4 + 8 + 10);
    auto fields = info_fields(info.out);
    EXPECT_EQ(fields["entries"], "4 (48 content bytes)");
    EXPECT_EQ(fields["links"], "1 symbolic link, 1 hard link");
    EXPECT_EQ(fields["columns"], "content checksum, mode, record checksum, size, time, link");
    EXPECT_EQ(fields["required"], "content checksum, record checksum, link");
    EXPECT_EQ(fields["directories"], "section at byte " + std::to_string(stub + table_size) + " (" +
                                         std::to_string(table.size() - table_size) +
                                         " bytes), 3 directories timed, every content checked before "
                                         "anything is made");
    EXPECT_EQ(fields["gap"], std::to_string(table.size()) +
                                 " bytes between the image and the archive: the entry table (" +
                                 std::to_string(table_size) + " bytes) and the directory section (" +
                                 std::to_string(table.size() - table_size) + " bytes)");
    // The field is there only for contents past 4 GiB, as SizesPastFourGibibytes shows; here the
    // largest has 23 bytes.
    EXPECT_EQ(fields.count("largest"), 0u);

    const auto doc = nlohmann::json::parse(tool({"info", "--json", "lib.run"}).out);
    EXPECT_EQ(doc["symbolic_links"], 1);
    EXPECT_EQ(doc["hard_links"], 1);
    // The largest entry is the hard link, whose content is the 23 bytes of the name it links to.
    EXPECT_EQ(doc["largest_size"], 23);
    EXPECT_EQ(doc["entry_table"]["section"]["offset"], stub + table_size);
    EXPECT_EQ(doc["gap"]["nonzero_bytes"], 0);  // the section is no stray byte
}

// A content past 4 GiB, its size in the size column: the file is sparse,
// and list reads past it by that size to the entry behind.
TEST_F(ListedLinks, SizesPastFourGibibytes)
{
    // 4294967303, of which the record's size field can hold just the low 32 bits, 7. A reader that
    // trusted the field would look for the next record 7 bytes into the hole.
    constexpr std::uint64_t big = (std::uint64_t{1} << 32) + 7;
    Layout layout;
    layout.columns &= ~QELPAK_COLUMN_LINK;
    // With the size column required the file gets a lead byte, though it has no link column.
    layout.required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | QELPAK_COLUMN_SIZE;
    // The big item has no bytes of its own, so all of it is hole; the small file behind it gives
    // the file its full length and shows whether the reader got past.
    layout.items = {{"app\\disk.img", "", 0644, new_time, QELPAK_LINK_NONE, big},
                    {"app\\tail.txt", "tail\n", 0644, new_time}};
    layout.times = {{"app", new_time}};
    made("big.run", layout);
    const Outcome listed = tool({"list", "big.run"});
    // Read wrongly, the hole is millions of records: none of them shown.
    ASSERT_EQ(listed.status, 0) << listed.err.substr(0, 1000);
    EXPECT_EQ(listed.out, lines({"app", "4294967303  app\\disk.img", "         5  app\\tail.txt",
                                 "2 files, 4294967308 bytes"}));
    EXPECT_EQ(info_fields(tool({"info", "big.run"}).out)["largest"],
              "4294967303 bytes, past 4 GiB (the size column holds it)");
    const auto doc = nlohmann::json::parse(tool({"list", "--json", "big.run"}).out);
    EXPECT_EQ(doc["entries"][0]["size"], big);
    // The directory name (4), the first record's name (13) and size field (4), its content, then
    // the second record's name (13) and size field (4): the tail's content starts at big + 38.
    EXPECT_EQ(doc["entries"][1]["offset"], 4 + 13 + 4 + big + 13 + 4);
    EXPECT_EQ(doc["total_bytes"], big + 5);
}

// Control bytes of a link's target reach no terminal: shown as '?', as
// names are, while the document keeps the exact bytes.
TEST_F(ListedLinks, HostileTargetsShownAsQuestionMarks)
{
    // 13 bytes, three of them control bytes: escape, bell and delete. Together the first ones
    // would set a terminal's title if they were printed raw.
    const std::string target = "x\x1b]0;owned\x07y\x7f";
    Layout layout;
    layout.items = {{"app\\f", "1", 0644, new_time},
                    {"app\\lnk", target, 0777, new_time, QELPAK_LINK_SYMBOLIC}};
    layout.times = {{"app", new_time}};
    made("evil.run", layout);
    const Outcome listed = tool({"list", "evil.run"});
    // The whole listing still goes to stdout although the command fails; the 13 counts the
    // target's real bytes.
    EXPECT_EQ(listed.out, lines({"app", " 1  app\\f", "13  app\\lnk -> x?]0;owned?y?",
                                 "1 file, 1 symbolic link, 14 bytes"}));
    // The link rule refuses control bytes, and its words show them as '?'.
    EXPECT_EQ(listed.status, 1);
    // Byte 15 is where the second record starts: 4 for "app", then 6 for the first name, 4 for its
    // size and 1 for its content.
    EXPECT_EQ(listed.err, "qelpak: 'evil.run': entry 2 'app\\lnk' at byte 15 of the stored stream: unsafe link "
                          "target 'x?]0;owned?y?': it holds a control byte (shown as '?')\n"
                          "qelpak: 'evil.run' is damaged; 'qelpak verify' tells what extraction would meet\n");
    EXPECT_EQ(listed.err.find('\x1b'), std::string::npos) << listed.err;
    const auto doc = nlohmann::json::parse(tool({"list", "--json", "evil.run"}).out);
    EXPECT_EQ(doc["entries"][1]["target_hex"], hex_of(target));
}

// What the scan refuses of links: each entry's problem in list's words,
// on stderr, and the listing fails.
TEST_F(ListedLinks, LinksTheRunRefuses)
{
    // One archive with a fault in its links and the words expected for it, as they stand behind
    // the file's name.
    struct Case {
        const char *label;
        std::vector<Item> items;
        std::string problem;
    };
    // The positions follow from the layout: entry 1 starts at byte 4, and a record with a
    // five-letter name and one byte of content takes 11 bytes, so entry 2 is at 15 and entry 3 at
    // 26. Strings that hold a zero byte are given with their length, or they would end at it.
    const Case cases[] = {
        {"a file behind a symbolic link",
         {{"app\\l", "f", 0777, new_time, QELPAK_LINK_SYMBOLIC}, {"app\\z", "1", 0644, new_time}},
         "entry 2 'app\\z' at byte 15 of the stored stream: a regular entry behind the symbolic link of entry 1: "
         "the run makes symbolic links after every other entry"},
        {"a hard link behind a symbolic link",
         {{"app\\a", "1", 0644, new_time},
          {"app\\l", "a", 0777, new_time, QELPAK_LINK_SYMBOLIC},
          {"app\\z", "app\\a", 0644, new_time, 1}},
         "entry 3 'app\\z' at byte 26 of the stored stream: a hard link behind the symbolic link of entry 2: "
         "the run makes symbolic links after every other entry"},
        {"a hard link to a later entry",
         {{"app\\a", "app\\b", 0644, new_time, 2}, {"app\\b", "1", 0644, new_time}},
         "entry 1 'app\\a' at byte 4 of the stored stream: a hard link to entry 2, which is not an earlier entry"},
        {"a hard link whose name holds a zero byte",
         {{"app\\a", "1", 0644, new_time}, {"app\\b", std::string("app\\a\0", 6), 0644, new_time, 1}},
         "entry 2 'app\\b' at byte 15 of the stored stream: the name it links to holds a zero byte"},
        {"a hard link to itself",
         {{"app\\a", "app\\a", 0644, new_time, 1}},
         "entry 1 'app\\a' at byte 4 of the stored stream: a hard link to entry 1, which is not an earlier entry"},
        {"an empty target",
         {{"app\\l", "", 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\l' at byte 4 of the stored stream: unsafe link target: it is empty"},
        {"a target with a zero byte",
         {{"app\\l", std::string("a\0b", 3), 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\l' at byte 4 of the stored stream: link target holds a zero byte"},
        {"a target above the directory",
         {{"app\\l", "../x", 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\l' at byte 4 of the stored stream: unsafe link target '../x': it leads above the "
         "directory 'app'"},
        {"a '..' behind another component",
         {{"app\\d\\l", "x/../../y", 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\d\\l' at byte 4 of the stored stream: unsafe link target 'x/../../y': '..' after "
         "another component (a link's '..' may only come first)"},
        {"an absolute target",
         {{"app\\l", "/etc/passwd", 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\l' at byte 4 of the stored stream: unsafe link target '/etc/passwd': it is absolute"},
        {"a target over 255 bytes",
         {{"app\\l", std::string(256, 'a'), 0777, new_time, QELPAK_LINK_SYMBOLIC}},
         "entry 1 'app\\l' at byte 4 of the stored stream: its target of 256 bytes is over the limit of 255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout;
        layout.items = c.items;
        layout.times = {{"app", new_time}};
        made("bad.run", layout);
        const Outcome listed = tool({"list", "bad.run"});
        EXPECT_EQ(listed.status, 1);
        // Compares all of stderr, so each case must give exactly one problem and the closing line.
        EXPECT_EQ(listed.err, "qelpak: 'bad.run': " + c.problem +
                                  "\nqelpak: 'bad.run' is damaged; 'qelpak verify' tells what extraction would meet\n");
        const auto doc = nlohmann::json::parse(tool({"list", "--json", "bad.run"}).out);
        EXPECT_EQ(doc["intact"], false);
    }
}

// A table whose times or section do not hold together is damaged, and list
// and info say why in words.
TEST_F(ListedLinks, DamagedTimesAndSections)
{
    // `change` bends a copy of the sound layout before its bytes are made, so the checksums match
    // the damaged values and the reader has to find the value itself.
    struct Case {
        const char *label;
        std::function<void(Layout &)> change;
        std::string why;  // behind "damaged: "
    };
    const std::uint64_t stub = fs::file_size(sfx_path());
    Layout plain;
    plain.items = {{"app\\f", "1", 0644, new_time}};
    plain.times = {{"app", new_time}};
    plain.columns &= ~QELPAK_COLUMN_LINK;
    plain.required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD;
    // The section of `plain` ends the gap: its header, one time (12), "app" with its zero byte (4)
    // and the checksum (4). This holds only while `plain` times that one directory.
    const std::uint64_t section_at = stub + plain.table().size() - (QELPAK_SECTION_HEADER_SIZE + 12 + 4 + 4);
    // In the run flags 0x5 the message names just 0x4, since the other bit is known. Without a
    // section the archive starts at once at `section_at`, which is why the message speaks of
    // missing room.
    const Case cases[] = {
        {"nanoseconds of a row", [](Layout &l) { l.items[0].time = Entry_Time{1, QELPAK_NANOSECONDS}; },
         "the time of entry 1 has nanoseconds of 10^9 or more"},
        {"nanoseconds of a directory", [](Layout &l) { l.times[0].second = Entry_Time{1, 0xFFFFFFFFu}; },
         "a time of its directory section has nanoseconds of 10^9 or more"},
        {"a run flag of a later qelpak", [](Layout &l) { l.flags = 0x5; },
         "a newer qelpak made it: its directory section sets run flags this qelpak does not know (0x00000004)"},
        {"no section", [](Layout &l) { l.section = false; },
         "its time column asks for a directory section behind it at byte " + std::to_string(section_at) +
             ", where there is no room for one before the archive"},
        {"a section name over 255 bytes", [](Layout &l) { l.times[0].first = std::string(300, 'd'); },
         "a name in its directory section is over the limit of 255 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout = plain;
        c.change(layout);
        made("bad.run", layout);
        const Outcome listed = tool({"list", "bad.run"});
        EXPECT_EQ(listed.status, 1);
        // Only the start is compared, as further messages may follow the first line.
        EXPECT_TRUE(listed.err.starts_with("qelpak: 'bad.run': entry table at byte " + std::to_string(stub) +
                                           ": damaged: " + c.why + "\n"))
            << listed.err;
        const Outcome info = tool({"info", "bad.run"});
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info_fields(info.out)["entry table"], "at byte " + std::to_string(stub) + ", damaged: " + c.why);
        // verify names it in the same words.
        const Outcome verified = tool({"verify", "bad.run"});
        EXPECT_EQ(verified.status, 1);
        EXPECT_NE(verified.out.find("damaged: " + c.why + "\n"), std::string::npos) << verified.out;
    }

    // The section's checksum, flipped by one byte of a time.
    std::string bytes = read_bytes(made("ok.run", plain));
    // The lowest byte of the first directory's seconds. It is changed after the checksum was made,
    // and the entry table in front stays intact, so the section's checksum alone must catch it.
    bytes[section_at + QELPAK_SECTION_HEADER_SIZE] ^= 1;
    write_bytes(dir / "flipped.run", bytes, fs::perms(0755));
    // The words that follow are not compared.
    EXPECT_TRUE(info_fields(tool({"info", "flipped.run"}).out)["entry table"].starts_with(
        "at byte " + std::to_string(stub) + ", damaged: its directory section's checksum "));
}

// The size column's low 32 bits are the record's size field, or the table
// does not describe the archive; and where the table requires the lead
// byte, a file without it is damaged.
TEST_F(ListedLinks, SizeColumnAndLeadByte)
{
    Layout layout;
    layout.items = {{"app\\f", "12345", 0644, new_time}};
    layout.times = {{"app", new_time}};
    layout.columns &= ~QELPAK_COLUMN_LINK;
    layout.required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | QELPAK_COLUMN_SIZE;
    made("ok.run", layout);
    EXPECT_EQ(tool({"list", "ok.run"}).status, 0);

    // The size column says 4 more bytes than the field.
    std::string bytes = read_bytes(dir / "ok.run");
    const std::uint64_t stub = fs::file_size(sfx_path());
    // The size stands in the first row behind the content checksum (4), the mode (2) and the
    // record checksum (4).
    const std::uint64_t size_at = stub + QELPAK_TABLE_HEADER_SIZE + 4 + 2 + 4;
    // The lowest of the size's 8 bytes goes from 5 to 9; the others are zero.
    bytes[size_at] = 9;
    // Cuts out the entry table without its section, so that it can be given a new checksum. With
    // the old one the table would be refused as damaged before its size is compared with the
    // record.
    const std::string table = bytes.substr(stub, layout.table().size() - (QELPAK_SECTION_HEADER_SIZE + 12 + 4 + 4));
    std::string resealed = table.substr(0, table.size() - 4);
    put(resealed, format::checksum_of(resealed), 4);
    // The length is unchanged, so the section and the archive keep their places.
    bytes.replace(stub, resealed.size(), resealed);
    write_bytes(dir / "field.run", bytes, fs::perms(0755));
    const Outcome mismatched = tool({"list", "field.run"});
    EXPECT_EQ(mismatched.status, 1);
    // Byte 10 is the size field itself and not the start of the record: 4 for "app" and 6 for the
    // name.
    EXPECT_NE(mismatched.err.find("entry 1 'app\\f' at byte 10 of the stored stream: its size field says 5 bytes, "
                                  "which are not the low 32 bits of the entry table's size of 9"),
              std::string::npos)
        << mismatched.err;

    Layout unled = layout;
    // Puts another byte where the required zero belongs; the archive behind it is the same.
    unled.lead = 'Q';
    made("unled.run", unled);
    const Outcome no_lead = tool({"list", "--json", "unled.run"});
    EXPECT_EQ(no_lead.status, 1);
    const auto doc = nlohmann::json::parse(no_lead.out);
    // Fatal, because `doc` is const and indexing an empty array in it would be undefined.
    ASSERT_FALSE(doc["problems"].empty()) << no_lead.out;
    EXPECT_EQ(doc["problems"][0]["kind"], "no_lead_byte");
    EXPECT_EQ(doc["problems"][0]["record"], "archive");

    // Without a required size or link column the archive is laid out as
    // ever: no lead byte, offsets in the file.
    Layout stored = layout;
    stored.required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD;
    made("stored.run", stored);
    const auto plain = nlohmann::json::parse(tool({"list", "--json", "stored.run"}).out);
    EXPECT_EQ(plain["offsets"], "file");
    EXPECT_EQ(plain["intact"], true);
}

// Sets the time of `path` itself (a link's own, not its target's).
void set_time(const fs::path &path, const Entry_Time &time)
{
    // The first is the time of access, the second that of modification; both get the same value.
    const timespec times[2] = {{static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)},
                               {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
    // A failed ASSERT leaves this helper only: the test is marked as failed but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree as create stores it, stored and compressed: the listing shows
// what was on disk, a link as a link, the second name of a file as a hard
// link to the first, each time kept.
TEST_F(ListedLinks, ListsWhatCreateStored)
{
    const fs::path tree = make_folder(dir.path(), "tree", {{"README", "read me\n"}});
    fs::create_directory(tree / "bin");
    write_bytes(tree / "bin/tool", "#!/bin/sh\n", fs::perms(0755));
    fs::permissions(tree / "README", fs::perms(0644));
    fs::permissions(tree / "bin/tool", fs::perms(0755));
    // Both names share one inode, so the time and mode set through "bin/tool" hold for "tool2"
    // too.
    fs::create_hard_link(tree / "bin/tool", tree / "bin/tool2");
    fs::create_symlink("README", tree / "current");
    fs::create_directory(tree / "empty");
    set_time(tree / "README", old_time);
    set_time(tree / "bin/tool", new_time);
    set_time(tree / "current", moon_time);
    // Folders come last, since creating anything in a folder changes its time. The empty name
    // stands for the tree itself.
    for (const char *folder : {"bin", "empty", ""})
        set_time(tree / folder, new_time);
    // The total is 8 + 10 + 13 + 6 = 37: the hard link counts with the 13 bytes of the stored name
    // "tree\bin\tool", the symbolic link with the 6 of "README".
    const std::vector<std::string> expected = {
        "tree",
        "-rw-r--r--   8  1990-01-02 03:04  tree\\README",
        "-rwxr-xr-x  10  2026-12-25 10:00  tree\\bin\\tool",
        "hrwxr-xr-x  13  2026-12-25 10:00  tree\\bin\\tool2 link to tree\\bin\\tool",
        "lrwxrwxrwx   6  1969-07-20 20:17  tree\\current -> README",
        "d?????????      2026-12-25 10:00  tree\\empty",
        "2 files, 1 symbolic link, 1 hard link, 37 bytes, 1 empty directory"};
    for (const char *compression : {"none", "fast"}) {
        SCOPED_TRACE(compression);
        // The second round writes over the first round's "tree.run", hence --force.
        const Outcome created =
            tool({"create", "--force", std::string("--compression=") + compression, "tree.run", "tree"});
        ASSERT_EQ(created.status, 0) << created.err;
        const Outcome listed = tool({"list", "-l", "tree.run"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, lines(expected));
        const auto doc = nlohmann::json::parse(tool({"list", "--json", "tree.run"}).out);
        EXPECT_EQ(doc["offsets"], "stored_stream");  // behind the lead byte, or in the blocks
        // Entries are indexed from 0 here but numbered from 1 in `link_to`: the third entry links
        // to the second, "tree\bin\tool".
        EXPECT_EQ(doc["entries"][2]["link_to"], 2);
        EXPECT_EQ(doc["entries"][0]["mtime_ns"], old_time.nanoseconds);
        // The tree itself, "bin" and "empty".
        EXPECT_EQ(doc["directory_times"].size(), 3u);
        const Outcome info = tool({"info", "tree.run"});
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_EQ(info_fields(info.out)["links"], "1 symbolic link, 1 hard link");
    }
}

}  // namespace
}  // namespace qelpak::e2e
