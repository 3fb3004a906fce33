// Content checks as the stub and `qelpak extract` run them on a file with
// an entry table: contents on both sides of the size where the kernel
// starts copying them, each extracted whole or, with one byte changed,
// refused; and still checked where the process cannot start the thread
// that checks what the kernel copies.
#include "format/archive.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qelpak::e2e {
namespace {

namespace fmt = qelpak::format;

struct Content {
    std::string name;  // inside the directory "d"
    std::string bytes;
};

// Contents from empty to several MiB: the walk's buffer checks those below
// 64 KiB, the kernel copies the rest while they are checked beside it.
std::vector<Content> contents()
{
    std::mt19937 random(7);
    std::vector<Content> result;
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 1000000u, (3u << 20) + 5}) {
        std::string bytes(size, '\0');
        for (char &b : bytes)
            b = static_cast<char>(random());
        result.push_back({"f" + std::to_string(size), bytes});
    }
    return result;
}

struct Built {
    std::string file;                    // the whole self-extracting file
    std::string unchecked;               // the same, its record not pointing at the table
    std::vector<std::size_t> content_at;  // where each content starts in it
};

// The built stub, the table of `items` in the gap behind its image, and
// the archive of directory "d".
Built with_table(const std::vector<Content> &items)
{
    std::string stub = read_bytes(sfx_path());
    std::vector<fmt::TableEntry> rows;
    std::string archive = fmt::encode_name("d");
    std::vector<std::size_t> at;
    for (const Content &c : items) {
        rows.push_back({fmt::checksum_of({c.bytes.data(), c.bytes.size()}), QELPAK_MODE_ABSENT,
                        fmt::record_checksum("d\\" + c.name, static_cast<std::uint32_t>(c.bytes.size()))});
        archive += fmt::encode_name("d\\" + c.name);
        const auto size = fmt::encode_size(static_cast<std::uint32_t>(c.bytes.size()));
        archive.append(size.data(), size.size());
        at.push_back(archive.size());
        archive += c.bytes;
    }
    const std::string table = fmt::encode_entry_table({}, "d", rows, {});
    const std::size_t image = stub.size();
    const std::size_t data_offset = image + table.size();
    fmt::patch_data_offset(stub, static_cast<std::uint32_t>(data_offset));
    const std::string unchecked = stub + table + archive;
    fmt::patch_extension_slot(stub, fmt::data_offset_field(stub), QELPAK_EXTENSION_TABLE_AT,
                              static_cast<std::uint32_t>(image));
    for (std::size_t &a : at)
        a += data_offset;
    return {stub + table + archive, unchecked, at};
}

Tree expected_tree(const std::vector<Content> &items)
{
    Tree tree{{"d", {Node::Kind::directory, "", std::nullopt}}};
    for (const Content &c : items)
        tree["d/" + c.name] = {Node::Kind::file, c.bytes, std::nullopt};
    return tree;
}

// What follows the banner when every content up to `last` (or all of them)
// was extracted, and `last` failed with `failure`.
std::string messages(const std::vector<Content> &items, std::size_t last = SIZE_MAX,
                     const std::string &failure = "")
{
    std::string text = "Creating directory: d\n";
    for (std::size_t k = 0; k < items.size() && k <= last; k++)
        text += "Extracting: d\\" + items[k].name + "\n";
    return text + failure + "Done\n";
}

// The stub run as ./x.run, or `qelpak extract` on it, in directory `work`.
Outcome extract(bool by_tool, const fs::path &work, std::optional<rlim_t> address_space = {})
{
    if (by_tool)
        return run({tool_path(), {"qelpak", "extract", "--quiet", "x.run"}, work, {}, {}});
    Command command{work / "x.run", {"./x.run"}, work, {}, {}};
    command.address_space_limit = address_space;
    return run(command);
}

std::string after_banner_of(const Outcome &outcome)
{
    std::string why;
    const auto text = after_banner(outcome.out, why);
    EXPECT_TRUE(text) << why;
    return text.value_or("");
}

TEST(ContentCheck, EveryContentComesOutWhole)
{
    const auto items = contents();
    const Built built = with_table(items);
    for (bool by_tool : {false, true}) {
        SCOPED_TRACE(by_tool ? "qelpak extract" : "stub");
        TempDir work;
        write_bytes(work / "x.run", built.file, fs::perms(0755));
        const Outcome outcome = extract(by_tool, work.path());
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(after_banner_of(outcome), messages(items));
        Tree tree = snapshot(work.path());
        tree.erase("x.run");
        EXPECT_EQ(compare_trees(expected_tree(items), tree), "");
    }
}

// One byte changed at the start, the middle or the end of one content, of
// each size: that entry fails the check, and nothing after it is made.
TEST(ContentCheck, AChangedByteIsCaughtWhereverItIs)
{
    const auto items = contents();
    const Built built = with_table(items);
    for (bool by_tool : {false, true})
        for (std::size_t k = 0; k < items.size(); k++) {
            const std::size_t size = items[k].bytes.size();
            if (size == 0)
                continue;
            for (std::size_t within : {std::size_t{0}, size / 2, size - 1}) {
                SCOPED_TRACE((by_tool ? "qelpak extract, " : "stub, ") + items[k].name + " at " +
                             std::to_string(within));
                std::string file = built.file;
                file[built.content_at[k] + within] ^= 0x01;
                TempDir work;
                write_bytes(work / "x.run", file, fs::perms(0755));
                const Outcome outcome = extract(by_tool, work.path());
                ASSERT_TRUE(outcome.exited) << describe(outcome);
                EXPECT_EQ(outcome.status, 1);
                EXPECT_EQ(after_banner_of(outcome), messages(items, k, "Error decoding stored file\n"));
                EXPECT_FALSE(fs::exists(work / "d" / (k + 1 < items.size() ? items[k + 1].name : "none")));
            }
        }
}

// A file cut inside its last content, which the kernel would copy: with
// checks on, the stub prints exactly what it does with them off, and so
// does `qelpak extract`; without the table the content's bytes up to the
// cut stay, with it the file is removed, its content having failed.
TEST(ContentCheck, ACutContentEndsAsWithoutChecks)
{
    const auto items = contents();
    const Built built = with_table(items);
    const std::size_t cut = built.content_at.back() + 70000;
    for (bool by_tool : {false, true}) {
        SCOPED_TRACE(by_tool ? "qelpak extract" : "stub");
        Outcome outcomes[2];
        Tree trees[2];
        for (int checked = 0; checked < 2; checked++) {
            TempDir work;
            write_bytes(work / "x.run", (checked ? built.file : built.unchecked).substr(0, cut),
                        fs::perms(0755));
            outcomes[checked] = extract(by_tool, work.path());
            ASSERT_TRUE(outcomes[checked].exited) << describe(outcomes[checked]);
            trees[checked] = snapshot(work.path());
            trees[checked].erase("x.run");
        }
        EXPECT_EQ(outcomes[1].status, 1);
        EXPECT_EQ(outcomes[1].out, outcomes[0].out);
        EXPECT_EQ(trees[0]["d/" + items.back().name].content, items.back().bytes.substr(0, 70000));
        trees[0].erase("d/" + items.back().name);
        EXPECT_EQ(compare_trees(trees[0], trees[1]), "");
    }
}

// Under an address space limit just above what the stub needs without a
// table, the thread that checks beside the kernel's copy cannot start; a
// little above it, it can.  Over that whole range every content is still
// checked: the good file comes out whole and the changed one is refused.
TEST(ContentCheck, CheckedWhereTheCheckingThreadCannotStart)
{
    const std::vector<Content> items = {contents()[6]};
    const Built built = with_table(items);
    std::string changed = built.file;
    changed[built.content_at[0] + 12345] ^= 0x40;
    TempDir work;
    write_bytes(work / "good.run", built.file, fs::perms(0755));
    write_bytes(work / "bad.run", changed, fs::perms(0755));
    write_bytes(work / "unchecked.run", built.unchecked, fs::perms(0755));
    const auto attempt = [&](const std::string &file, rlim_t limit) {
        fs::remove_all(work / "d");
        fs::copy_file(work / file, work / "x.run", fs::copy_options::overwrite_existing);
        return extract(false, work.path(), limit);
    };
    // The least limit (in 16 KiB steps) under which the file extracts
    // unchecked.
    rlim_t low = 64 << 10, high = 16 << 20;
    ASSERT_EQ(attempt("unchecked.run", high).status, 0);
    while (high - low > (16 << 10)) {
        const rlim_t middle = (low + high) / 2 / 4096 * 4096;
        const Outcome o = attempt("unchecked.run", middle);
        (o.exited && o.status == 0 ? high : low) = middle;
    }
    for (rlim_t limit = high; limit <= high + (512 << 10); limit += 32 << 10) {
        SCOPED_TRACE("address space " + std::to_string(limit));
        const Outcome good = attempt("good.run", limit);
        ASSERT_TRUE(good.exited) << describe(good);
        EXPECT_EQ(good.status, 0);
        EXPECT_EQ(after_banner_of(good), messages(items));
        EXPECT_EQ(read_bytes(work / "d" / items[0].name), items[0].bytes);
        const Outcome bad = attempt("bad.run", limit);
        ASSERT_TRUE(bad.exited) << describe(bad);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(after_banner_of(bad), messages(items, 0, "Error decoding stored file\n"));
    }
}

}  // namespace
}  // namespace qelpak::e2e
