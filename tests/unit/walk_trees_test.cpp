// The walk over archives of real trees: links, hard links, times, the
// room a run needs and a second run, against a world that records each
// call it gets, in order, so that a test sees what is made when.
#include "extractor/extractor.h"
#include "streams.hpp"
#include "table_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qelpak::test::tables;
using qelpak::test::bytes;
using qelpak::test::Capture;
using qelpak::test::entry;
using qelpak::test::open_reader;

// A null time stands for the time of writing. The nanoseconds are added as a plain number without
// leading zeros, so 1700000000 s and 5 ns reads "1700000000.5", which is not half a second.
std::string time_text(const Entry_Time *time)
{
    return time ? std::to_string(time->seconds) + "." + std::to_string(time->nanoseconds) : "now";
}

// A world that makes nothing and writes down every call.
struct Recorder {
    // The World the walk is given, which finds this object through it.
    struct Handle {
        // Has to stay the first member: of() casts the World pointer it is given straight to a
        // Handle, which holds only while both share one address.
        World base;
        Recorder *recorder;
    } handle{};
    // This reference and handle.recorder both point into this very object, so a copied Recorder
    // would still lead back to the one it was copied from.
    World &base = handle.base;
    // The bytes of the whole file the walk reads. run() replaces them, which is why the tests
    // construct a Recorder with "".
    std::string file;
    File_Source source{};
    // Calls are noted before their result is decided, so a refused one is listed too. Opening the
    // archive and asking for a reason leave no line, and asking for free space leaves one only
    // when room_known is set.
    std::vector<std::string> calls;
    // make_directory adds to this set as well, so a directory made during the run counts as
    // existing the next time it is asked for.
    std::set<std::string> existing;     // directories there before the run
    std::set<std::string> refused;      // names whose link or time fails
    std::map<std::string, std::string> kept;  // files closed with keep
    // While false, free_space fails as on a host that cannot tell, and room is not meant to be
    // used.
    bool room_known = false;
    Free_Space room{};
    struct Open {
        std::string name;
        char *data = nullptr;
        std::size_t size = 0;
    };
    // open_memstream keeps the addresses of data and size and writes through them when the stream
    // is flushed or closed. A deque leaves its elements in place when it grows at the end; a
    // vector would move them and leave those addresses dangling.
    std::deque<Open> open;

    // The callbacks are plain function pointers and cannot capture, so each one gets its Recorder
    // back from the World pointer here.
    static Recorder &of(World *self) { return *reinterpret_cast<Handle *>(self)->recorder; }

    explicit Recorder(std::string bytes) : file(std::move(bytes))
    {
        handle.recorder = this;
        // The path is ignored: whatever name the walk asks for, it reads the bytes in `file`.
        base.open_archive = [](World *self, const char *) -> Byte_Source * {
            return File_Source_Open(&of(self).source, open_reader(of(self).file, std::string::npos));
        };
        base.make_directory = [](World *self, const char *name) -> int {
            Recorder &r = of(self);
            r.calls.push_back(std::string("mkdir ") + name);
            // 0 for a directory made now, 1 for one that was there already. The walk decides
            // whether 1 is an error: it passes over it for a subdirectory, but for the record's
            // directory it depends on `update`.
            return r.existing.insert(name).second ? 0 : 1;
        };
        base.create_file = [](World *self, const char *name) -> FILE * {
            Recorder &r = of(self);
            r.calls.push_back(std::string("create ") + name);
            // The reference stays valid for the rest of the function, and the members it names
            // stay put for as long as the stream needs them.
            Open &o = r.open.emplace_back();
            o.name = name;
            return open_memstream(&o.data, &o.size);
        };
        base.close_file = [](World *self, FILE *fp, const char *name, const File_Attributes *a, int keep) -> int {
            Recorder &r = of(self);
            // Closing comes first because only a flush or close brings data and size up to date;
            // reading them earlier could give an empty or short content.
            std::fclose(fp);
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", a->mode);
            // The mode is in octal, so a file with mode 0644 gives "close out\a 644 1700000000.5
            // kept".
            r.calls.push_back(std::string("close ") + name + " " + mode + " " + time_text(a->time) +
                              (keep ? " kept" : " removed"));
            // Copied by length, since content may hold zero bytes. If one name was created twice,
            // the later one is what remains in `kept`.
            for (Open &o : r.open)
                if (o.name == name && keep)
                    r.kept[name] = std::string(o.data, o.size);
            return 0;
        };
        base.make_link = [](World *self, const char *name, const char *target, const Entry_Time *time) -> int {
            Recorder &r = of(self);
            r.calls.push_back(std::string("link ") + name + " -> " + target + " " + time_text(time));
            return r.refused.count(name) ? -1 : 0;
        };
        // The attributes are not recorded, so a "hard" line shows just the two names and no time.
        base.make_hard_link = [](World *self, const char *name, const char *linked,
                                 const File_Attributes *) -> int {
            Recorder &r = of(self);
            r.calls.push_back(std::string("hard ") + name + " = " + linked);
            return r.refused.count(name) ? -1 : 0;
        };
        base.set_directory_time = [](World *self, const char *name, const Entry_Time *time) -> int {
            Recorder &r = of(self);
            r.calls.push_back(std::string("time ") + name + " " + time_text(time));
            return r.refused.count(name) ? -1 : 0;
        };
        base.free_space = [](World *self, Free_Space *space) -> int {
            Recorder &r = of(self);
            // Asking is noted only when there is an answer, so the call lists of tests that set no
            // room do not begin with "space".
            if (r.room_known)
                r.calls.push_back("space");
            *space = r.room;
            return r.room_known ? 0 : -1;
        };
        // The host's words for a failure. They show up behind the entry's name, as in "prog:
        // out\l: refused".
        base.reason = [](World *) -> const char * { return "refused"; };
    }
    // The buffers of open_memstream belong to the caller once the stream is closed. They are
    // released here, after the contents to keep were copied, and a null one does no harm.
    ~Recorder()
    {
        for (Open &o : open)
            std::free(o.data);
    }
};

// Stands for the stub in front of the table.
const std::string image = bytes("\x7f" "ELF image\0");

// Describes one archive for run(), with defaults that make a sound tree, so a test names just the
// fields it changes. The rows give both the table's rows and the stored entries, in the same
// order.
struct Archive {
    std::vector<Row> rows;
    std::vector<std::string> empty = {};
    std::vector<Timed> directories = {{1000, 0, "out"}};
    // Travels in the directory section, so it has an effect only while `columns` includes the time
    // column.
    dword flags = 0;
    dword columns = all_columns;
    dword required = link_required;
    // Whether a single zero byte stands in front of the directory record.
    bool lead = true;
    // Stored contents where they differ from the rows' (a damaged file).
    std::map<std::string, std::string> stored = {};
};

struct Outcome {
    int kind;
    std::string out;      // after the banner
    std::string reasons;
    std::vector<std::string> calls;
};

// Builds the file as image, table, directory section and archive, runs the walk over it and
// gathers what it printed and called. Pass `setup` to prepare the world or look into it
// afterwards; otherwise a fresh one is used. `prepare` can change the world's functions just
// before the run.
Outcome run(const Archive &a, Recorder *setup = nullptr, void (*prepare)(World *) = nullptr)
{
    std::string table = columns_table(a.columns, a.required, a.rows, a.empty);
    // The section follows the table directly and is there only with the time column, so the offset
    // of the archive has to count both.
    if (a.columns & QELPAK_COLUMN_TIME)
        table += directory_section(a.flags, a.directories);
    std::string archive = a.lead ? std::string(1, '\0') : "";
    // The same four bytes whose checksum columns_table puts into the header; the two have to
    // change together.
    archive += bytes("out\0");
    for (const Row &r : a.rows) {
        const auto changed = a.stored.find(r.name);
        // The table's checksum is still that of the row's content, so a replacement here makes an
        // entry that disagrees with its table.
        archive += entry(r.name, changed == a.stored.end() ? r.content : changed->second);
    }
    Recorder own("");
    Recorder &world = setup ? *setup : own;
    // Whatever bytes the Recorder was constructed with are dropped here.
    world.file = image + table + archive;
    // Comes after the constructor has filled in all the callbacks, so a function set to null here
    // stays null for the walk.
    if (prepare)
        prepare(&world.base);
    Capture out;
    Capture reasons;
    ::Walk walk{};
    walk.world = &world.base;
    walk.path = "setup.sfx";
    walk.out = out.file();
    walk.reports.reasons = reasons.file();
    walk.reports.program = "prog";
    // The first offset is where the archive begins, behind image and table; the second is where
    // the table begins.
    const int kind = Run_Extraction(&walk, static_cast<dword>(image.size() + table.size()),
                                    static_cast<dword>(image.size()), QELPAK_UNPATCHED_OFFSET);
    std::string text = out.text();
    // The inner find gives the end of the first line, the outer one the end of the second. With
    // fewer than two line ends npos + 1 wraps to 0 and the whole text is kept, so an unexpected
    // early stop still shows in the comparison.
    text = text.substr(text.find('\n', text.find('\n') + 1) + 1);  // past the banner
    return {kind, text, reasons.text(), world.calls};
}

using Calls = std::vector<std::string>;

// A tree of each kind of entry: files first, a second name of one, then
// a symbolic link; the table's empty directory is made before the link,
// the directories' times are set last of all.
TEST(Walk_Trees, MakesEachKindInItsTurn)
{
    // The link number of a hard link counts rows from 1, so 1 means out\a, and the content repeats
    // that name. The symbolic link's "../a" starts from out\sub and therefore stays inside out.
    const Archive a{.rows = {{"out\\a", "alpha", ~0ull, 1700000000, 250},
                             {"out\\sub\\b", "out\\a", ~0ull, 0, 0, 1},
                             {"out\\sub\\l", "../a", ~0ull, 5, 6, QELPAK_LINK_SYMBOLIC}},
                    .empty = {"out\\e"},
                    .directories = {{1000, 1, "out"}, {2000, 2, "out\\sub"}, {3000, 3, "out\\e"}}};
    Recorder world("");
    const Outcome r = run(a, &world);
    EXPECT_EQ(r.kind, FAILURE_NONE) << r.out;
    // out\sub is announced once although the walk asks for it twice: the second request returns 1
    // and prints nothing.
    EXPECT_EQ(r.out, "Creating directory: out\nExtracting: out\\a\nCreating directory: out\\sub\n"
                     "Extracting: out\\sub\\b\nCreating directory: out\\e\nExtracting: out\\sub\\l\nDone\n");
    // The times have to come last, since making an entry in a directory changes that directory's
    // own time.
    EXPECT_EQ(r.calls, (Calls{"mkdir out", "create out\\a", "close out\\a 644 1700000000.250 kept",
                              "mkdir out\\sub", "hard out\\sub\\b = out\\a", "mkdir out\\e",
                              "mkdir out\\sub" /* there: passed silently */, "link out\\sub\\l -> ../a 5.6", "time out 1000.1", "time out\\sub 2000.2",
                              "time out\\e 3000.3"}));
    // If the file was never kept, operator[] gives "" and the check fails without stopping the
    // test.
    EXPECT_EQ(world.kept["out\\a"], "alpha");
}

// Without a link the empty directories come after the last entry, as
// before; without the time column no section is read and files get the
// time of their writing; without the size or link column required the
// archive has no lead byte.
TEST(Walk_Trees, FilesOnly)
{
    const Archive timed{.rows = {{"out\\a", "alpha"}},
                        .empty = {"out\\e"},
                        .columns = QELPAK_CREATE_COLUMNS | QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME,
                        .required = QELPAK_CREATE_REQUIRED,
                        .lead = false};
    Outcome r = run(timed);
    EXPECT_EQ(r.kind, FAILURE_NONE) << r.out;
    // out\e gets no "time" line because the default section lists only "out".
    EXPECT_EQ(r.calls, (Calls{"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept", "mkdir out\\e",
                              "time out 1000.0"}));

    // Only the columns differ from the first run; without the time column run() leaves the section
    // out as well, so the directory's time is not set either.
    Archive untimed = timed;
    untimed.columns = QELPAK_CREATE_COLUMNS | QELPAK_COLUMN_SIZE;
    r = run(untimed);
    EXPECT_EQ(r.kind, FAILURE_NONE) << r.out;
    EXPECT_EQ(r.calls, (Calls{"mkdir out", "create out\\a", "close out\\a 644 now kept", "mkdir out\\e"}));
}

// What stops a run, and what it made before: each case changes one thing
// of a sound tree.
struct Stop_Case {
    // Also becomes the test's name, so it has to be unique and made of letters, digits and
    // underscores only.
    const char *label;
    Archive archive;
    std::string out;
    std::string reasons;
    Calls calls;
    // Copied into the world's `refused` before the run; the names are those of links or of
    // directories whose time is set.
    std::set<std::string> refused;
    int kind;
};

void PrintTo(const Stop_Case &c, std::ostream *os) { *os << c.label; }

class Walk_Stops : public testing::TestWithParam<Stop_Case> {};

TEST_P(Walk_Stops, WhereTheCaseSays)
{
    const Stop_Case &c = GetParam();
    Recorder world("");
    world.refused = c.refused;
    const Outcome r = run(c.archive, &world);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.reasons, c.reasons);
    EXPECT_EQ(r.calls, c.calls);
}

// With the default time and nanoseconds, a successful run closes it as "644 1700000000.5 kept".
const Row file_a{"out\\a", "alpha"};
const Row link_l{"out\\l", "a", ~0ull, 5, 6, QELPAK_LINK_SYMBOLIC};

// A file's content is checked while it is written, so a bad one is created and then removed, with
// all sixteen mode bits set and no time; a link's target is checked before the link is made.
// Damage in the table or section stops the run before "mkdir out" and without "Done". In
// link_through_a_link, l1 is out\d itself, so "l1/../.." goes to out and then above it, though by
// its spelling alone it would end at out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Walk_Stops,
    testing::Values(
        Stop_Case{"content_does_not_match",
                  {.rows = {file_a, {"out\\b", "bravo"}}, .stored = {{"out\\b", "bravO"}}},
                  "Creating directory: out\nExtracting: out\\a\nExtracting: out\\b\nError decoding stored file\nDone\n",
                  "prog: out\\b: its content does not match its checksum\n",
                  {"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept", "create out\\b",
                   "close out\\b 177777 now removed"},
                  {},
                  FAILURE_DECODING},
        Stop_Case{"file_after_a_link",
                  {.rows = {link_l, {"out\\z", "zulu"}}},
                  "Creating directory: out\nExtracting: out\\l\nExtracting: out\\z\n"
                  "Error entry does not match entry table: out\\z\nDone\n",
                  "",
                  {"mkdir out", "link out\\l -> a 5.6"},
                  {},
                  FAILURE_DAMAGED_ENTRY},
        Stop_Case{"hard_link_after_a_link",
                  {.rows = {file_a, link_l, {"out\\h", "out\\a", ~0ull, 0, 0, 1}}},
                  "Creating directory: out\nExtracting: out\\a\nExtracting: out\\l\nExtracting: out\\h\n"
                  "Error entry does not match entry table: out\\h\nDone\n",
                  "",
                  {"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept", "link out\\l -> a 5.6"},
                  {},
                  FAILURE_DAMAGED_ENTRY},
        Stop_Case{"hard_link_to_itself",
                  {.rows = {file_a, {"out\\h", "out\\h", ~0ull, 0, 0, 2}}},
                  "Creating directory: out\nExtracting: out\\a\nExtracting: out\\h\n"
                  "Error entry does not match entry table: out\\h\nDone\n",
                  "",
                  {"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept"},
                  {},
                  FAILURE_DAMAGED_ENTRY},
        Stop_Case{"hard_link_to_a_later_entry",
                  {.rows = {{"out\\h", "out\\a", ~0ull, 0, 0, 2}, file_a}},
                  "Creating directory: out\nExtracting: out\\h\nError entry does not match entry table: out\\h\nDone\n",
                  "",
                  {"mkdir out"},
                  {},
                  FAILURE_DAMAGED_ENTRY},
        Stop_Case{"hard_link_outside",
                  {.rows = {file_a, {"out\\h", "other\\a", ~0ull, 0, 0, 1}}},
                  "Creating directory: out\nExtracting: out\\a\nExtracting: out\\h\nError unsafe path: out\\h\nDone\n",
                  "prog: out\\h: hard link to a name outside the directory\n",
                  {"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept"},
                  {},
                  FAILURE_UNSAFE_PATH},
        Stop_Case{"link_leads_above",
                  {.rows = {{"out\\l", "../x", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC}}},
                  "Creating directory: out\nExtracting: out\\l\nError unsafe path: out\\l\nDone\n",
                  "prog: out\\l: link target leads outside the directory\n",
                  {"mkdir out"},
                  {},
                  FAILURE_UNSAFE_PATH},
        Stop_Case{"link_through_a_link",
                  {.rows = {{"out\\d\\l1", ".", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC},
                            {"out\\d\\l2", "l1/../..", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC}}},
                  "Creating directory: out\nCreating directory: out\\d\nExtracting: out\\d\\l1\n"
                  "Extracting: out\\d\\l2\nError unsafe path: out\\d\\l2\nDone\n",
                  "prog: out\\d\\l2: '..' after a name in link target\n",
                  {"mkdir out", "mkdir out\\d", "link out\\d\\l1 -> . 0.0"},
                  {},
                  FAILURE_UNSAFE_PATH},
        Stop_Case{"link_target_does_not_match",
                  {.rows = {link_l}, .stored = {{"out\\l", "b"}}},
                  "Creating directory: out\nExtracting: out\\l\nError decoding stored file\nDone\n",
                  "prog: out\\l: its content does not match its checksum\n",
                  {"mkdir out"},
                  {},
                  FAILURE_DECODING},
        Stop_Case{"link_refused_by_the_host",
                  {.rows = {link_l}},
                  "Creating directory: out\nExtracting: out\\l\nError creating file: out\\l\nDone\n",
                  "prog: out\\l: refused\n",
                  {"mkdir out", "link out\\l -> a 5.6"},
                  {"out\\l"},
                  FAILURE_CREATING_FILE},
        Stop_Case{"no_lead_byte",
                  {.rows = {file_a}, .lead = false},
                  "Error damaged entry table\n",
                  "",
                  {},
                  {},
                  FAILURE_DAMAGED_TABLE},
        Stop_Case{"section_names_a_directory_outside",
                  {.rows = {file_a}, .directories = {{0, 0, "out"}, {0, 0, "other"}}},
                  "Error damaged entry table\n",
                  "",
                  {},
                  {},
                  FAILURE_DAMAGED_TABLE},
        Stop_Case{"directory_time_refused",
                  {.rows = {file_a}, .empty = {"out\\e"}, .directories = {{0, 0, "out"}, {7, 0, "out\\e"}}},
                  "Creating directory: out\nExtracting: out\\a\nCreating directory: out\\e\n"
                  "Error creating directory\nDone\n",
                  "prog: out\\e: refused\n",
                  {"mkdir out", "create out\\a", "close out\\a 644 1700000000.5 kept", "mkdir out\\e",
                   "time out 0.0", "time out\\e 7.0"},
                  {"out\\e"},
                  FAILURE_CREATING_DIRECTORY}),
    [](const auto &p) { return std::string(p.param.label); });

// A host without symbolic links (or without hard links) fails the entry
// in the walk's words.
TEST(Walk_Trees, HostWithoutLinks)
{
    // The hard link stands before the symbolic one. Without make_link the run gets past out\h and
    // fails at out\l; without make_hard_link it already fails at out\h.
    const Archive a{.rows = {file_a, {"out\\h", "out\\a", ~0ull, 0, 0, 1}, link_l}};
    Outcome r = run(a, nullptr, [](World *w) { w->make_link = nullptr; });
    EXPECT_EQ(r.kind, FAILURE_CREATING_FILE);
    EXPECT_EQ(r.reasons, "prog: out\\l: this system makes no symbolic links\n");
    r = run(a, nullptr, [](World *w) { w->make_hard_link = nullptr; });
    EXPECT_EQ(r.kind, FAILURE_CREATING_FILE);
    EXPECT_EQ(r.reasons, "prog: out\\h: this system makes no hard links\n");
}

// The room a run needs, against what the world has free: each file in
// whole blocks, links for their names only; refused before anything is
// made, the directory record's included.
TEST(Walk_Trees, SpaceIsCheckedFirst)
{
    // With blocks of 4096 bytes, 1 byte takes one block and 4097 bytes take two: 4096 + 8192 =
    // 12288. Neither link adds to the bytes.
    const Archive a{.rows = {{"out\\a", std::string(1, 'a')},
                             {"out\\b", std::string(4097, 'b')},
                             {"out\\h", "out\\a", ~0ull, 0, 0, 1},
                             link_l}};
    struct Case {
        unsigned long long bytes, files;
        std::string out;
    } cases[] = {
        {12287, 10, "Error not enough space: 12288 bytes needed, 12287 free\n"},
        {12288, 3, "Error not enough space: 4 files needed, 3 free\n"},
        {12288, 4, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Recorder world("");
        world.room_known = true;
        world.room = {c.bytes, c.files, 4096};
        const Outcome r = run(a, &world);
        // An empty text marks the case that succeeds; only its result is compared.
        if (c.out.empty()) {
            EXPECT_EQ(r.kind, FAILURE_NONE) << r.out;
            continue;
        }
        EXPECT_EQ(r.kind, FAILURE_NO_SPACE);
        EXPECT_EQ(r.out, c.out);
        // The question about space is the only call, so not even the directory was made.
        EXPECT_EQ(r.calls, Calls{"space"});
    }
    // A world that cannot tell goes on.
    Recorder world("");
    // room_known is left false, so free_space fails and the check is skipped instead of ending the
    // run.
    EXPECT_EQ(run(a, &world).kind, FAILURE_NONE);
}

// With the check-first flag a content that does not match stops the run
// before the directory is made; without it, the files before it are
// made.
TEST(Walk_Trees, CheckFirst)
{
    // The flag is read from the directory section, which the default columns include. The changed
    // content has the same length as the original, so only its checksum gives it away.
    Archive a{.rows = {file_a, {"out\\b", "bravo"}, {"out\\l", "a", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC}},
              .flags = QELPAK_RUN_CHECK_FIRST,
              .stored = {{"out\\b", "bravO"}}};
    Outcome r = run(a);
    EXPECT_EQ(r.kind, FAILURE_DECODING);
    // Neither "Creating directory" nor "Done" is printed, since the run ends before it makes
    // anything.
    EXPECT_EQ(r.out, "Error decoding stored file\n");
    EXPECT_EQ(r.reasons, "prog: out\\b: its content does not match its checksum\n");
    EXPECT_TRUE(r.calls.empty());

    // Replaces the whole map, so out\b is sound again and the link is the only damaged entry.
    a.stored = {{"out\\l", "b"}};  // a link's target is content too
    r = run(a);
    EXPECT_EQ(r.kind, FAILURE_DECODING);
    EXPECT_TRUE(r.calls.empty());

    a.stored.clear();
    r = run(a);
    EXPECT_EQ(r.kind, FAILURE_NONE) << r.out;
    // The checking pass over sound content prints nothing of its own: the text is that of an
    // ordinary run.
    EXPECT_EQ(r.out, "Creating directory: out\nExtracting: out\\a\nExtracting: out\\b\nExtracting: out\\l\nDone\n");

    a.flags = 0;
    a.stored = {{"out\\b", "bravO"}};
    r = run(a);
    EXPECT_EQ(r.kind, FAILURE_DECODING);
    // The same damage is now found only on reaching out\b, when the directory has been made.
    EXPECT_EQ(r.calls.front(), "mkdir out");
}

// A second run: with `update` an existing directory of the record's name
// is taken and said so; without it, the run stops there as before.
TEST(Walk_Trees, Update)
{
    const Archive a{.rows = {file_a}};
    for (const int update : {1, 0}) {
        SCOPED_TRACE(update);
        Recorder world("");
        // Makes the first make_directory call return 1, as on a second run into the same place.
        world.existing = {"out"};
        world.base.update = update;
        const Outcome r = run(a, &world);
        if (update) {
            EXPECT_EQ(r.kind, FAILURE_NONE);
            EXPECT_EQ(r.out, "Updating directory: out\nExtracting: out\\a\nDone\n");
        } else {
            EXPECT_EQ(r.kind, FAILURE_CREATING_DIRECTORY);
            // There is no "Done" here: failing on the record's own directory ends the run at once.
            EXPECT_EQ(r.out, "Creating directory: out\nError creating directory\n");
        }
    }
}

}  // namespace
