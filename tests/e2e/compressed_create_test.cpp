// create's compressed files: they extract, by running them and by
// `qelpak extract`, to what their stored twin (--compression=none) gives,
// message for message and file for file; each file gets the smaller of the
// two layouts; and the option's mistakes are refused.
#include "format/archive.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

namespace qelpak::e2e {
namespace {

void make_file(const fs::path &path, const std::string &content, unsigned mode = 0644)
{
    fs::create_directories(path.parent_path());
    write_bytes(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Lines of text: what compresses.
std::string text(std::size_t size, unsigned seed = 1)
{
    std::string out;
    std::mt19937 random(seed);
    while (out.size() < size)
        out += "entry " + std::to_string(random() % 5000) + ": the quick brown fox, once more\n";
    out.resize(size);
    return out;
}

std::string noise(std::size_t size)
{
    std::string out(size, '\0');
    std::mt19937 random(3);
    for (char &c : out)
        c = static_cast<char>(random());
    return out;
}

// The dword at `offset` of the file's record extension.
std::uint32_t extension_field(const std::string &file, std::size_t offset)
{
    const std::size_t marker = format::data_offset_field(file) - QELPAK_MARKER_SIZE;
    return static_cast<std::uint32_t>(
        format::read_little_endian(file, marker + QELPAK_EXTENSION_AT + offset, 4));
}

// The blocks a file's index counts; 0 for a stored file.
std::uint32_t block_count(const std::string &file)
{
    const std::uint32_t index = extension_field(file, QELPAK_EXTENSION_BLOCKS_AT);
    if (index == QELPAK_UNPATCHED_OFFSET)
        return 0;
    EXPECT_EQ(file.substr(index, 8), "QELPAKBX");
    return static_cast<std::uint32_t>(format::read_little_endian(file, index + QELPAK_INDEX_COUNT_AT, 4));
}

class CompressedCreate : public ::testing::Test {
  protected:
    TempDir dir;

    // Makes `output` from `folder` with `options` before them.
    std::string create(const std::vector<std::string> &options, const std::string &output,
                       const std::string &folder)
    {
        std::vector<std::string> args{"create", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {output, folder});
        const Outcome made = qelpak(args, dir.path());
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        return read_bytes(dir / output);
    }

    // What `qelpak extract` prints after the banner and leaves in a new
    // directory `into`.
    Extraction extract(const std::string &file, const std::string &into)
    {
        fs::create_directory(dir / into);
        Extraction result;
        result.outcome = qelpak({"extract", "-q", "-C", into, file}, dir.path());
        result.status = result.outcome.status;
        std::string why;
        const auto after = after_banner(result.outcome.out, why);
        EXPECT_TRUE(after) << why;
        result.messages = after.value_or("");
        result.tree = snapshot(dir / into);
        return result;
    }

    // `compressed` runs, and extracts with qelpak, exactly as `stored`
    // runs: the same status, messages and files.
    void expect_same_extraction(const std::string &compressed, const std::string &stored)
    {
        const Extraction want = run_in_fresh_directory(dir / stored);
        ASSERT_EQ(want.status, 0) << want.outcome.err;
        const Extraction ran = run_in_fresh_directory(dir / compressed);
        EXPECT_EQ(ran.status, 0) << ran.outcome.err;
        EXPECT_EQ(ran.outcome.err, "");
        EXPECT_TRUE(ran.messages == want.messages) << printable(ran.messages);
        std::string differences = compare_trees(want.tree, ran.tree);
        EXPECT_TRUE(differences.empty()) << differences;

        const Extraction extracted = extract(compressed, "out-" + compressed);
        EXPECT_EQ(extracted.status, 0) << extracted.outcome.err;
        EXPECT_TRUE(extracted.messages == want.messages) << printable(extracted.messages);
        differences = compare_trees(want.tree, extracted.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
};

// A program's tree: subfolders, empty directories, modes, an executable,
// a 300 KB content, an empty one and enough text that compressing pays.
TEST_F(CompressedCreate, TreeExtractsAsItsStoredTwin)
{
    const fs::path app = dir / "app";
    make_file(app / "bin" / "tool", "#!/bin/sh\necho tool ran\n", 0755);
    make_file(app / "README", "read me\n", 0644);
    make_file(app / "data" / "text.txt", text(300000), 0640);
    make_file(app / "data" / "more.txt", text(2 << 20, 2), 0444);
    make_file(app / "data" / "empty", "", 0600);
    make_file(app / "data" / "noise.bin", noise(20000), 0644);
    fs::create_directories(app / "var" / "log");
    fs::create_directories(app / "data" / "cache");

    const std::string compressed = create({}, "app.run", "app");
    const std::string stored = create({"--compression=none"}, "stored.run", "app");
    EXPECT_EQ(block_count(compressed), 1u) << "compressed by default";
    EXPECT_EQ(block_count(stored), 0u);
    EXPECT_LT(compressed.size(), stored.size() / 4);
    expect_same_extraction("app.run", "stored.run");

    // The modes made, as the stored twin's: the executable stays one.
    const Extraction ran = run_in_fresh_directory(dir / "app.run");
    ASSERT_TRUE(ran.tree.count("app/bin/tool"));
    EXPECT_EQ(ran.tree.at("app/bin/tool").mode, 0755u);
    EXPECT_EQ(ran.tree.at("app/data/more.txt").mode, 0444u);
}

// 20,000 small files in 100 folders and a text of 9 MiB: blocks that end
// inside names, size fields and contents, decoded on every core.
TEST_F(CompressedCreate, ManyFilesAcrossBlocks)
{
    const fs::path tree = dir / "tree";
    for (int folder = 0; folder < 100; ++folder) {
        const fs::path sub = tree / ("d" + std::to_string(folder));
        fs::create_directories(sub);
        for (int file = 0; file < 200; ++file)
            write_bytes(sub / ("f" + std::to_string(file) + ".txt"),
                        "file " + std::to_string(folder * 200 + file) + "\n");
    }
    write_bytes(tree / "big.txt", text(9 << 20, 4));

    const std::string compressed = create({"--compression=fast"}, "tree.run", "tree");
    create({"--compression=none"}, "stored.run", "tree");
    EXPECT_EQ(block_count(compressed), 2u);
    expect_same_extraction("tree.run", "stored.run");
}

// Each file gets the smaller of the stored file behind the store-only stub
// and the compressed one behind the stub that decodes: a few KiB, or what
// does not compress, stay stored byte for byte as --compression=none
// makes them; text compresses at every level.
TEST_F(CompressedCreate, SmallerLayoutChosen)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> files;
        std::vector<std::string> options;
        bool compressed;
    };
    const std::vector<Case> cases = {
        {"tiny", {{"a.txt", text(3000)}}, {}, false},
        {"tiny_best", {{"a.txt", text(3000)}}, {"--compression=best"}, false},
        {"noise", {{"n.bin", noise(1 << 20)}, {"b.txt", "b\n"}}, {}, false},
        {"text_fast", {{"t.txt", text(3 << 20)}}, {"--compression=fast"}, true},
        {"text_default", {{"t.txt", text(3 << 20)}}, {"--compression=default"}, true},
        {"text_best", {{"t.txt", text(3 << 20)}}, {"--compression=best"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_folder(dir.path(), c.name, c.files);
        const std::string made = create(c.options, std::string(c.name) + ".run", c.name);
        const std::string stored = create({"--compression=none"}, std::string(c.name) + "-none.run", c.name);
        EXPECT_EQ(block_count(made) > 0, c.compressed);
        if (c.compressed) {
            EXPECT_LT(made.size(), stored.size());
            expect_same_extraction(std::string(c.name) + ".run", std::string(c.name) + "-none.run");
        } else {
            EXPECT_TRUE(made == stored) << "stored as --compression=none stores it";
        }
    }
    // Its 3,000 bytes stored behind the store-only stub, which may grow up
    // to its limit: a stub that decodes is larger than that by far.
    EXPECT_LT(read_bytes(dir / "tiny.run").size(), fs::file_size(sfx_path()) + 4096) << "behind the store-only stub";
}

// --run: the setup program, named by its entry, runs from a compressed
// file as from its stored twin, with its arguments, and its status is the
// file's.
TEST_F(CompressedCreate, SetupProgramRuns)
{
    make_file(dir / "app" / "bin" / "setup.sh", setup_script, 0755);
    make_file(dir / "app" / "share" / "manual.txt", text(1 << 20));
    const std::string compressed = create({"--run", "bin/setup.sh"}, "app.run", "app");
    create({"--run", "bin/setup.sh", "--compression=none"}, "stored.run", "app");
    EXPECT_EQ(block_count(compressed), 1u);
    const auto run_with = [this](const std::string &file) {
        const fs::path at = dir / ("in-" + file);
        fs::create_directory(at);
        return run({(dir / file).string(), {file, "--", "status=3", "two words"}, at, {}, {}});
    };
    const Outcome ran = run_with("app.run");
    const Outcome want = run_with("stored.run");
    EXPECT_EQ(want.status, 3) << want.err;
    EXPECT_EQ(ran.status, want.status) << ran.err;
    EXPECT_EQ(ran.out, want.out);
    EXPECT_NE(ran.out.find("setup in app with 2 arguments\n[status=3]\n[two words]\n"), std::string::npos)
        << ran.out;
    EXPECT_TRUE(fs::exists(dir / "in-app.run" / "app" / "ran-setup"));
}

// --stub: compressed only behind a stub that decodes, and then behind it.
TEST_F(CompressedCreate, StubFileDecidesWhetherToCompress)
{
    make_folder(dir.path(), "site", {{"index.html", text(200000)}});
    const std::string plain = create({"--stub", sfx_path().string(), "--compression=best"}, "plain.run", "site");
    EXPECT_EQ(block_count(plain), 0u) << "the store-only stub decodes nothing";
    EXPECT_TRUE(plain == create({"--compression=none"}, "none.run", "site"));

    const std::string decoding = create({"--stub", QELPAK_E2E_ZSTD_SFX}, "zstd.run", "site");
    EXPECT_EQ(block_count(decoding), 1u);
    EXPECT_TRUE(decoding.starts_with(read_bytes(QELPAK_E2E_ZSTD_SFX).substr(0, 64)));
    expect_same_extraction("zstd.run", "none.run");
}

TEST_F(CompressedCreate, OptionMistakesAreRefused)
{
    make_folder(dir.path(), "site", {{"index.htm", "<p>hi</p>\n"}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string hint = "Try 'qelpak create --help' for more information.\n";
    const std::string levels = " for '--compression' (none, fast, default or best)\n";
    const std::vector<Case> cases = {
        {{"--compression=", "a.run", "site"}, 2, "qelpak create: invalid argument ''" + levels + hint},
        {{"--compression=huge", "a.run", "site"}, 2, "qelpak create: invalid argument 'huge'" + levels + hint},
        {{"--compression=Best", "a.run", "site"}, 2, "qelpak create: invalid argument 'Best'" + levels + hint},
        {{"a.run", "site", "--compression"}, 2,
         "qelpak create: option '--compression' requires an argument\n" + hint},
        {{"--target", "dos", "--compression=fast", "A.EXE", "site"}, 1,
         "qelpak: --compression=fast: the DOS extractor decodes no compressed archive (it must fit in 12 "
         "KiB); use --compression=none\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome outcome = qelpak(args, dir.path());
        EXPECT_EQ(outcome.status, c.status) << c.args[0];
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "a.run") || fs::exists(dir / "A.EXE"));
    }
    // DOS files are stored, with the option's none or without it.
    for (const char *option : {"--compression=none", "-q"}) {
        const Outcome dos = qelpak({"create", "--target", "dos", option, "-f", "A.EXE", "site"}, dir.path());
        EXPECT_EQ(dos.status, 0) << dos.err;
        EXPECT_EQ(block_count(read_bytes(dir / "A.EXE")), 0u);
    }
    const Outcome attach = qelpak({"attach", "--compression=fast", "b.run", "site"}, dir.path());
    EXPECT_EQ(attach.status, 2);
    EXPECT_EQ(attach.err, "qelpak attach: unknown option '--compression=fast'\nTry 'qelpak attach --help' for more "
                          "information.\n");
}

}  // namespace
}  // namespace qelpak::e2e
