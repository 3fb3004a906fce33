// A real software tree through create and back: its links stay links with
// their own target text, the hard-linked pair one file, every time (files',
// links' and directories', to the nanosecond) what it was, the
// version-control folder left out; run by this host's stub, by `qelpak
// extract` and by a stub of another processor under qemu-user, stored and
// compressed.  And readers made before links stop before they write
// anything.
#include "format/archive.hpp"
#include "loaders.hpp"
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

class SoftwareTreeTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override
    {
        if (const std::string &why = links_not_landed(); !why.empty())
            GTEST_SKIP() << why;
    }
    // The tree made into `file` with --exclude-vcs, the compression of the
    // test's parameter and `options`.
    void make(const std::string &file, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = {"create", "--exclude-vcs", std::string("--compression=") + GetParam()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file, "app"});
        const Outcome made = qelpak(args, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        // The version-control folder is all that is left out, and said so.
        EXPECT_NE(made.err.find("left out 1 entry"), std::string::npos) << made.err;
    }
    TempDir dir;
    SoftwareTree tree{dir.path()};
};

TEST_P(SoftwareTreeTest, RoundTripByTheStubAndByExtract)
{
    ASSERT_NO_FATAL_FAILURE(make("app.run"));

    const Outcome listed = qelpak({"list", "app.run"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> shown = split_lines(listed.out);
    for (const std::string &link : SoftwareTree::listed_links())
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string &l) { return l.ends_with(link); }))
            << "no line ends in '" << link << "':\n" << listed.out;
    EXPECT_EQ(listed.out.find(".git"), std::string::npos) << listed.out;

    const Outcome verified = qelpak({"verify", "app.run"}, dir.path());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    TempDir run_dir;
    fs::copy_file(dir / "app.run", run_dir / "x.run");
    const Outcome ran = run({run_dir / "x.run", {"./x.run"}, run_dir.path(), {}, {}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::string why;
    const auto messages = after_banner(ran.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, tree.messages());
    std::string differences = tree.compare(run_dir / "app");
    EXPECT_TRUE(differences.empty()) << "the stub's run:\n" << differences;
    EXPECT_EQ(names_in(run_dir.path()), (std::vector<std::string>{"app", "x.run"}));
    EXPECT_TRUE(control_byte_names(run_dir.path()).empty());

    fs::create_directory(dir / "out");
    const Outcome extracted = qelpak({"extract", "-C", "out", "app.run"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    const auto extract_messages = after_banner(extracted.out, why);
    ASSERT_TRUE(extract_messages) << why;
    EXPECT_EQ(*extract_messages, tree.messages());
    differences = tree.compare(dir / "out" / "app");
    EXPECT_TRUE(differences.empty()) << "qelpak extract:\n" << differences;
}

// The processor's stub: the store-only one for a stored file, the one that
// decodes create's default codec otherwise.
TEST_P(SoftwareTreeTest, RoundTripUnderQemu)
{
    const std::string compression = GetParam();
    const Loader &stub = loader(std::string(QELPAK_E2E_SYSTEM) + (compression == "none" ? "" : "-zstd"));
    if (const std::string why = unavailable(stub); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(make("app.run", {"--target", std::string("linux-") + QELPAK_E2E_SYSTEM}));
    TempDir run_dir;
    fs::copy_file(dir / "app.run", run_dir / "app.run");
    const Outcome ran = run_program(stub, {run_dir.path(), "app.run"});
    ASSERT_TRUE(ran.exited && !ran.timed_out) << describe(ran);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::string why;
    const auto messages = after_banner(ran.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, tree.messages());
    const std::string differences = tree.compare(run_dir / "app");
    EXPECT_TRUE(differences.empty()) << differences;
}

// The same tree with the same times gives the same bytes; the times a
// file keeps are at most SOURCE_DATE_EPOCH's.
TEST_P(SoftwareTreeTest, SameTreeSameBytesAndClampedTimes)
{
    ASSERT_NO_FATAL_FAILURE(make("a.run"));
    TempDir other;
    SoftwareTree again(other.path());
    std::vector<std::string> args = {"create", "--exclude-vcs", std::string("--compression=") + GetParam(),
                                     (dir / "b.run").string(), "app"};
    ASSERT_EQ(qelpak(args, other.path()).status, 0);
    EXPECT_TRUE(read_bytes(dir / "a.run") == read_bytes(dir / "b.run"));

    const Stamp epoch{1000000000, 0};  // 2001: after the 1990 file, before the rest
    args[3] = (dir / "c.run").string();
    std::vector<std::string> argv{"qelpak"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "SOURCE_DATE_EPOCH=" + std::to_string(epoch.seconds)};
    const Outcome clamped = run({tool_path(), argv, dir.path(), env, {}});
    ASSERT_EQ(clamped.status, 0) << clamped.err;
    TempDir run_dir;
    fs::create_directory(run_dir / "out");
    ASSERT_EQ(qelpak({"extract", "-q", "-C", (run_dir / "out").string(), (dir / "c.run").string()}, dir.path()).status,
              0);
    EXPECT_EQ(status_of(run_dir / "out/app/old.txt").time(), old_time);
    for (const char *name : {"", "new.txt", "bin/tool", "bin/run", "share/doc"})
        EXPECT_EQ(status_of(run_dir / "out/app" / name).time(), epoch) << name;

    env.back() = "SOURCE_DATE_EPOCH=yesterday";
    argv[4] = (dir / "d.run").string();
    const Outcome malformed = run({tool_path(), argv, dir.path(), env, {}});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_NE(malformed.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << malformed.err;
    EXPECT_FALSE(fs::exists(dir / "d.run"));
}

INSTANTIATE_TEST_SUITE_P(Compression, SoftwareTreeTest, ::testing::Values("none", "default"));

// The bytes of `file` from its data offset on: what a stub reads as its
// archive.
std::string archive_part(const std::string &file)
{
    return file.substr(format::read_data_offset(file, format::data_offset_field(file)));
}

// A file holding links, behind readers that know no links: the stub of the
// first walk and the current stub without its record extension read
// records alone and stop at the lead byte (an empty directory name); the
// second and third walks' stubs refuse the table (it requires the link
// column).  Nothing is made in any of them.
TEST(OldReaders, FailBeforeWritingAnything)
{
    if (const std::string &why = create_links_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    SoftwareTree tree(dir.path());
    for (const char *compression : {"--compression=none", "--compression=default"}) {
        SCOPED_TRACE(compression);
        ASSERT_EQ(qelpak({"create", "--exclude-vcs", compression, "-f", "app.run", "app"}, dir.path()).status, 0);
        const std::string made = read_bytes(dir / "app.run");
        const std::string archive = archive_part(made);
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(archive[0], '\0') << "no lead byte";

        std::string base = read_bytes(sfx_path());
        const std::size_t field = format::data_offset_field(base);
        base.replace(field + QELPAK_SIZE_FIELD, QELPAK_EXTENSION_MAGIC_SIZE, "OLDSTUB!");
        write_bytes(dir / "base.stub", base, fs::perms(0755));

        const std::size_t table_at = format::read_little_endian(
            made, format::data_offset_field(made) + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_TABLE_AT, 4);
        const std::size_t table_length = format::read_little_endian(made, table_at + QELPAK_TABLE_LENGTH_AT, 4);
        const std::string table = made.substr(table_at, table_length);

        struct Reader {
            const char *label;
            fs::path stub;
            std::string table;
            std::string messages;
        };
        const fs::path earlier(QELPAK_E2E_EARLIER_STUBS);
        for (const Reader &r : std::vector<Reader>{
                 {"the first walk", earlier / "walk1-linux", "", "Creating directory: \nError creating directory\n"},
                 {"the base walk", dir / "base.stub", "", "Creating directory: \nError creating directory\n"},
                 {"the second walk, records alone", earlier / "walk2-linux", "",
                  "Creating directory: \nError creating directory\n"},
                 {"the second walk, with the table", earlier / "walk2-linux", table, "Error damaged entry table\n"},
                 {"the third walk, records alone", earlier / "walk3-linux", "",
                  "Creating directory: \nError creating directory\n"},
                 {"the third walk, with the table", earlier / "walk3-linux", table, "Error damaged entry table\n"}}) {
            SCOPED_TRACE(r.label);
            write_bytes(dir / "old.run", sfx_bytes(archive, 0, r.stub, r.table), fs::perms(0755));
            const Extraction ran = run_in_fresh_directory(dir / "old.run");
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.messages, r.messages);
            EXPECT_TRUE(ran.tree.empty()) << compare_trees({}, ran.tree);
        }
    }
}

// A tree without links and big files, only times: the stub of qelpak 0.5.0
// passes over them and extracts it as it always did.
TEST(OldReaders, TimesAloneStayReadable)
{
    TempDir dir;
    if (qelpak({"create", "--help"}, dir.path()).out.find("--mtime") == std::string::npos)
        GTEST_SKIP() << "not landed yet: create stores no times";
    make_folder(dir.path(), "app", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    set_time(dir / "app/a.txt", old_time);
    const fs::path walk3 = fs::path(QELPAK_E2E_EARLIER_STUBS) / "walk3-linux";
    const Outcome made = qelpak({"create", "--stub", walk3.string(), "old.run", "app"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Extraction ran = run_in_fresh_directory(dir / "old.run");
    EXPECT_EQ(ran.status, 0) << ran.outcome.err;
    EXPECT_EQ(ran.messages, "Creating directory: app\nExtracting: app\\a.txt\nExtracting: app\\b.txt\nDone\n");
    Tree expected = snapshot(dir.path());
    expected.erase("old.run");
    expected["app"].mode.reset();
    const std::string differences = compare_trees(expected, ran.tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

}  // namespace
}  // namespace qelpak::e2e
