// Whose program runs: list, verify, extract and info find the archive the
// way the stub does (the one marker of its image), and verify vouches only
// for a stub that qelpak made.  The files are the built stub, changed by
// hand as an attacker would change it.
#include "case_table.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace qelpak::e2e {
namespace {

const std::string marker(format::offset_marker.begin(), format::offset_marker.end());
const std::string not_ours = "the program in this file is not a stub qelpak made: what running "
                             "it does cannot be checked";

std::string marker_with(std::uint32_t data_offset)
{
    const auto field = format::encode_size(data_offset);
    return marker + std::string(field.begin(), field.end());
}

// Where the built stub's own marker lies.
std::size_t marker_offset(const std::string &stub)
{
    const auto markers = format::find_markers(stub);
    EXPECT_EQ(markers.size(), 1u);
    return markers.front();
}

class Genuine : public ::testing::Test {
  protected:
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }

    fs::path made(const std::string &name, const std::string &bytes)
    {
        write_bytes(dir / name, bytes, fs::perms(0755));
        return dir / name;
    }

    // What running the file does, in a directory of its own.
    Tree ran(const fs::path &file) { return run_in_fresh_directory(file).tree; }

    TempDir dir;
};

// The first run of `size` zero bytes of `bytes` in [from, to).
std::optional<std::size_t> zero_run(const std::string &bytes, std::size_t from, std::size_t to,
                                    std::size_t size)
{
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(to);
    const auto found =
        std::search_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), end, size, '\0');
    if (found == end)
        return std::nullopt;
    return static_cast<std::size_t>(found - bytes.begin());
}

// A second marker written into zero padding inside the built stub's image,
// in front of its own, pointing at a harmless archive.  In the program
// header table's unused fields it can point right behind itself, at a
// decoy whose one entry runs to the end of the file and so swallows the
// real archive: a reader that takes the first marker checks the decoy
// (and once said OK), while the program reads its own variable and
// extracts the other archive.  In a section that is never loaded it
// points at a decoy behind the real archive.  Either way the file is
// refused as ambiguous, by every command.
TEST_F(Genuine, ADecoyMarkerInsideTheImageIsRefused)
{
    const std::string stub = sfx_bytes("");
    const std::size_t own = marker_offset(stub);
    const std::string hostile = format::encode_name("evil") + entry("evil\\payload", "pwned");
    const std::string decoy_head = format::encode_name("decoy") + format::encode_name("decoy\\a");
    const std::size_t headers_end = format::read_little_endian(stub, 32, 8) +
                                    56 * format::read_little_endian(stub, 56, 2);

    struct Placement {
        std::string label;
        std::string file;
        std::size_t at = 0;
    };
    std::vector<Placement> placements;
    {
        // Marker, field and the decoy's records in one run of zero bytes.
        const std::size_t room = marker.size() + 4 + decoy_head.size() + 4;
        const auto at = zero_run(stub, 0, headers_end, room);
        ASSERT_TRUE(at) << "no zero padding in the program headers";
        const std::size_t decoy = *at + marker.size() + 4;
        // The swallowed size's low byte may land in the top byte of a
        // segment's size, which must not make that segment run past 2^64
        // (a header that then tells no image is refused for that alone):
        // the payload is padded until the byte is small, whatever the
        // stub's size.
        std::string swallowing = hostile;
        std::size_t swallowed = 0;
        for (std::size_t pad = 0;; ++pad) {
            swallowing = format::encode_name("evil") + entry("evil\\payload", "pwned" + std::string(pad, '.'));
            swallowed = stub.size() + swallowing.size() - (decoy + decoy_head.size() + 4);
            if ((swallowed & 0xFF) < 0x40)
                break;
        }
        const auto size = format::encode_size(static_cast<std::uint32_t>(swallowed));
        std::string bytes = stub;
        bytes.replace(*at, room, marker_with(static_cast<std::uint32_t>(decoy)) + decoy_head +
                                     std::string(size.begin(), size.end()));
        placements.push_back({"in the program headers, swallowing the archive", bytes + swallowing, *at});
    }
    {
        // The compiler's note in .comment is part of the image but never
        // loaded, so the program runs unchanged with a marker in its place.
        const std::size_t at = stub.find("GCC: (");
        ASSERT_NE(at, std::string::npos) << "no .comment section in the stub";
        std::string bytes = stub;
        bytes.replace(at, marker.size() + 4,
                      marker_with(static_cast<std::uint32_t>(stub.size() + hostile.size())));
        placements.push_back({"in a section that is not loaded, pointing behind the archive",
                              bytes + hostile + format::encode_name("decoy"), at});
    }

    for (const Placement &p : placements) {
        SCOPED_TRACE(p.label);
        fs::remove_all(dir / "decoy");
        made("decoy.run", p.file);
        // The attack is real: the program extracts the hostile archive.
        const Tree tree = ran(dir / "decoy.run");
        EXPECT_EQ(tree.count("evil/payload"), 1u) << "the planted marker changed what the stub reads";

        for (const std::string command : {"verify", "list", "info", "extract"}) {
            SCOPED_TRACE(command);
            const Outcome outcome = tool({command, "decoy.run"});
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "") << "the decoy was checked";
            EXPECT_TRUE(outcome.err.starts_with("qelpak: 'decoy.run': the stub is ambiguous: the "
                                                "data_offset marker occurs 2 times "))
                << outcome.err;
            EXPECT_NE(outcome.err.find("(at bytes " + std::to_string(std::min(p.at, own)) + " and " +
                                       std::to_string(std::max(p.at, own)) + ")"),
                      std::string::npos)
                << outcome.err;
            EXPECT_EQ(split_lines(outcome.err).size(), 1u) << outcome.err;
        }
        EXPECT_FALSE(fs::exists(dir / "decoy")) << "extract wrote the decoy";
        EXPECT_FALSE(fs::exists(dir / "evil"));
    }
}

// The stub's own marker spoilt as well, so that the decoy is the one marker
// of the image: the tools follow it, but the image is not one qelpak made,
// and verify says so instead of OK.
TEST_F(Genuine, ADecoyThatIsTheOnlyMarkerIsNotVouchedFor)
{
    std::string stub = sfx_bytes("");
    const std::size_t own = marker_offset(stub);
    stub[own] = 'X';
    const auto at = zero_run(stub, 0, own, marker.size() + 4);
    ASSERT_TRUE(at);
    const std::string hostile = format::encode_name("evil") + entry("evil\\payload", "pwned");
    stub.replace(*at, marker.size() + 4,
                 marker_with(static_cast<std::uint32_t>(stub.size() + hostile.size())));
    made("decoy.run", stub + hostile + format::encode_name("decoy"));

    const Outcome verify = tool({"verify", "decoy.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, lines({"decoy.run: directory decoy, 0 entries, 0 bytes",
                                 "problem: " + not_ours,
                                 "decoy.run: FAILS: what running it does cannot be checked"}));
    const Outcome list = tool({"list", "decoy.run"});
    EXPECT_EQ(list.err, "qelpak: warning: " + not_ours + "\n");
}

// Behind the image, in the padding in front of the archive, a marker is
// not the stub's: the tools read the image's, as the program does.  But
// qelpak pads with zero bytes, so verify will not vouch for the file.
TEST_F(Genuine, AMarkerInTheGapIsNotTheStubs)
{
    const std::string stub = read_bytes(sfx_path());
    std::string front = stub;
    format::patch_data_offset(front, static_cast<std::uint32_t>(stub.size() + 64));
    std::string gap = marker_with(static_cast<std::uint32_t>(stub.size() + 24)) +
                      format::encode_name("decoy");
    gap.resize(64, '\0');
    const auto nonzero = std::count_if(gap.begin(), gap.end(), [](char c) { return c != 0; });
    made("gap.run", front + gap + format::encode_name("site") + entry("site\\a.txt", "a"));

    const Outcome list = tool({"list", "gap.run"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out, lines({"site", "1  site\\a.txt", "1 file, 1 byte"}));

    const Outcome info = tool({"info", "gap.run"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\nstub:          Linux, " + std::to_string(stub.size()) +
                            " bytes, made by qelpak\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\ngap:           64 bytes between the image and the archive, " +
                            std::to_string(nonzero) + " of them not zero\n"),
              std::string::npos)
        << info.out;

    const std::string end = std::to_string(stub.size());
    const Outcome verify = tool({"verify", "gap.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out,
              lines({"gap.run: directory site, 1 entry, 1 byte",
                     "problem: bytes " + end + " to " + std::to_string(stub.size() + 63) +
                         ", between the stub and the archive, are not zero padding: " +
                         std::to_string(nonzero) + " bytes are not zero, the first at byte " + end,
                     "gap.run: FAILS: it holds bytes in front of its archive that qelpak does "
                     "not write"}));
}

// One byte of the built stub changed: another program, which the tools
// read all the same, saying so, and which verify cannot vouch for.
TEST_F(Genuine, AStubThatIsNotOursIsReadButNotVouchedFor)
{
    std::string stub = read_bytes(sfx_path());
    const auto banner = stub.find("extraction");
    ASSERT_NE(banner, std::string::npos);
    stub[banner] = 'E';
    made("other.stub", stub);
    format::patch_data_offset(stub, static_cast<std::uint32_t>(stub.size()));
    made("x.run", stub + format::encode_name("site") + entry("site\\a.txt", "a"));
    const std::string warning = "qelpak: warning: " + not_ours + "\n";

    const Outcome verify = tool({"verify", "x.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.out, lines({"x.run: directory site, 1 entry, 1 byte", "problem: " + not_ours,
                                 "x.run: FAILS: what running it does cannot be checked"}));

    const Outcome list = tool({"list", "x.run"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, warning);
    EXPECT_EQ(list.out, lines({"site", "1  site\\a.txt", "1 file, 1 byte"}));

    fs::create_directory(dir / "out");
    const Outcome extract = tool({"extract", "-q", "-C", "out", "x.run"});
    EXPECT_EQ(extract.status, 0) << extract.out;
    EXPECT_EQ(extract.err, warning);
    EXPECT_EQ(read_bytes(dir / "out/site/a.txt"), "a");

    const Outcome info = tool({"info", "x.run"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\nstub:          Linux, " + std::to_string(stub.size()) +
                            " bytes, not a stub qelpak made\n"),
              std::string::npos)
        << info.out;

    // Making files with it works, with a warning, and verify says the same.
    make_folder(dir.path(), "site", {{"a.txt", "a"}});
    made("raw.qpk", format::encode_name("site") + entry("site\\a.txt", "a"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"create", "--stub", "other.stub", "made.run", "site"},
          std::vector<std::string>{"attach", "--stub", "other.stub", "made.run", "raw.qpk"}}) {
        SCOPED_TRACE(args[0]);
        fs::remove(dir / "made.run");
        const Outcome outcome = tool(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "qelpak: warning: other.stub is not a stub qelpak made: 'qelpak "
                               "verify' will not vouch for the files made with it\n");
        const Outcome verified = tool({"verify", "made.run"});
        EXPECT_EQ(verified.status, 1);
        EXPECT_NE(verified.out.find("\nproblem: " + not_ours + "\n"), std::string::npos)
            << verified.out;
    }

    // The built stub given with --stub is ours.
    fs::remove(dir / "made.run");
    const Outcome ours = tool({"create", "--stub", sfx_path().string(), "made.run", "site"});
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.err, "");
    EXPECT_EQ(tool({"verify", "made.run"}).status, 0);
}

// A genuine stub of an earlier walk (tests/e2e/stubs), kept as it was built.
fs::path earlier_stub(const std::string &name) { return fs::path(QELPAK_E2E_EARLIER_STUBS) / name; }

// A file is judged by the walk of the stub it carries, and verify says OK
// only where that stub's run succeeds: the stub of 0.1.0 makes no
// subfolders, and the walk before 0.4.0 took components of dots and
// spaces.  Each file is run too, where its stub runs here.
TEST_F(Genuine, AFileIsJudgedByTheWalkOfItsStub)
{
    struct Case {
        std::string label;
        std::string stub;
        std::string archive;
        std::string problem;  // a line verify says of that walk, or empty
        std::string verdict;
        int run_status;  // -1: not run here (DOS)
        std::string run_stops_with;
    };
    const std::string flat = format::encode_name("app") + entry("app\\b.txt", "b");
    const std::string nested = flat + entry("app\\sub\\a.txt", "a");
    const std::vector<Case> cases = {
        {"0.1.0, flat", "walk1-linux", flat, "",
         "OK: running it in an empty directory extracts 1 file into app (no entry table: contents not checked)",
         0, ""},
        {"0.1.0, a subfolder", "walk1-linux", nested,
         "problem: app\\sub\\a.txt: the stub of qelpak 0.1.0 makes no subfolders, so it cannot create this file",
         "FAILS: running it would stop with \"Error creating file: app\\sub\\a.txt\"", 1,
         "Error creating file: app\\sub\\a.txt"},
        {"0.4.0 before the dots and spaces, a subfolder", "walk2-linux", nested, "",
         "OK: running it in an empty directory extracts 2 files into app (no entry table: contents not checked)",
         0, ""},
        {"0.4.0 before the dots and spaces, a component of both", "walk2-linux",
         format::encode_name("app") + entry("app\\ ..\\x", "x"), "",
         "FAILS: 'app\\ ..\\x' is refused as DOS reads it, but the stub of qelpak 0.4.0 extracts it: make the "
         "file again",
         0, ""},
        {"the DOS stub before the dots and spaces", "walk2-dos.exe",
         format::encode_name("APP") + entry("APP\\ ..\\X", "x"), "",
         "FAILS: the stub of qelpak 0.4.0 does not refuse 'APP\\ ..\\X', which DOS reads as another name: running "
         "it may write elsewhere than it says, even outside APP",
         -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = made("x.run", sfx_bytes(c.archive, 0, earlier_stub(c.stub)));
        const Outcome verify = tool({"verify", "x.run"});
        const std::vector<std::string> said = split_lines(verify.out);
        ASSERT_FALSE(said.empty()) << verify.err;
        EXPECT_EQ(said.back(), "x.run: " + c.verdict) << verify.out;
        if (!c.problem.empty()) {
            EXPECT_NE(std::find(said.begin(), said.end(), c.problem), said.end()) << verify.out;
        }
        EXPECT_EQ(verify.status, c.verdict.starts_with("OK") ? 0 : 1);
        if (c.run_status < 0)
            continue;
        const Extraction run = run_in_fresh_directory(file);
        EXPECT_EQ(run.status, c.run_status) << run.messages;
        if (!c.run_stops_with.empty()) {
            EXPECT_NE(run.messages.find("\n" + c.run_stops_with + "\n"), std::string::npos) << run.messages;
        }
    }
}

// A stub of the second walk reads entry tables of version 1 only: behind
// it, a table of another version stops the run before anything is made,
// and verify says so.
TEST_F(Genuine, AStubOfTheSecondWalkReadsNoTableOfLaterVersions)
{
    const fs::path file =
        made("x.run", table_file(earlier_stub("walk2-linux"), "app", {{"app\\a.txt", "a", 0644}}, {}).bytes);
    const Extraction run = run_in_fresh_directory(file);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages, "Error damaged entry table\n");
    const Outcome verify = tool({"verify", "x.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_TRUE(verify.out.ends_with("\nx.run: FAILS: running it would stop with \"Error damaged entry table\"\n"))
        << verify.out;
}

// create with a stub of the second walk writes the version 1 table it
// reads: the file runs, and verify's OK says that no checksum covers the
// names and sizes.
TEST_F(Genuine, AStubOfTheSecondWalkGetsAVersion1Table)
{
    make_folder(dir.path(), "app", {{"a.txt", "a"}});
    const Outcome create = tool({"create", "--stub", earlier_stub("walk2-linux").string(), "made.run", "app"});
    ASSERT_EQ(create.status, 0) << create.err;
    EXPECT_EQ(run_in_fresh_directory(dir / "made.run").status, 0);
    const Outcome verify = tool({"verify", "made.run"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(verify.out.ends_with("made.run: OK: running it in an empty directory extracts 1 file into app, "
                                     "every content as its checksum says (names and sizes not checked: an "
                                     "entry table of version 1)\n"))
        << verify.out;
}

// create and attach with a stub of an earlier walk say what it does not do.
TEST_F(Genuine, AStubOfAnEarlierWalkIsTakenWithWhatItLacks)
{
    make_folder(dir.path(), "app/sub", {{"a.txt", "a"}});
    write_bytes(dir / "app" / "b.txt", "b");
    made("raw.qpk", format::encode_name("app") + entry("app\\b.txt", "b") + entry("app\\sub\\a.txt", "a"));
    const std::string stub = earlier_stub("walk1-linux").string();
    const std::string lacks = "qelpak: warning: " + stub +
                              " is the stub of qelpak 0.1.0, which makes no subfolders: a file made with it "
                              "that holds any stops there, and 'qelpak verify' fails it\n";
    const Outcome create = tool({"create", "--stub", stub, "made.run", "app"});
    EXPECT_EQ(create.status, 0);
    EXPECT_TRUE(create.err.starts_with(lacks)) << create.err;
    EXPECT_EQ(tool({"verify", "made.run"}).status, 1);

    // attach checks the archive for that walk, and refuses unless forced.
    const Outcome attach = tool({"attach", "--stub", stub, "attached.run", "raw.qpk"});
    EXPECT_EQ(attach.status, 1);
    EXPECT_NE(attach.err.find("qelpak: 'raw.qpk': app\\sub\\a.txt: the stub makes no subfolders, so it cannot "
                              "create this file\n"),
              std::string::npos)
        << attach.err;
    EXPECT_FALSE(fs::exists(dir / "attached.run"));
    EXPECT_EQ(tool({"attach", "--force", "--stub", stub, "attached.run", "raw.qpk"}).status, 0);
}


// A stub of the third walk (qelpak 0.5.0) knows neither links nor big
// sizes nor times: a table that requires the link column stops it before
// anything is made, and verify says why; times it passes over, which
// verify warns of, and the files are made all the same.
TEST_F(Genuine, AStubOfTheThirdWalkReadsNoTableOfLinks)
{
    const std::string archive = format::encode_name("app") + entry("app\\a.txt", "a") + entry("app\\l", "a.txt");
    const TreeTable links = tree_table_for(archive, {{}, {QELPAK_LINK_SYMBOLIC, {1000, 0}, std::nullopt, true}}, {});
    const fs::path file = made("x.run", sfx_bytes(links.archive, 0, earlier_stub("walk3-linux"), links.table));
    const Extraction run = run_in_fresh_directory(file);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages, "Error damaged entry table\n");
    const Outcome verify = tool({"verify", "x.run"});
    EXPECT_EQ(verify.status, 1);
    const std::vector<std::string> said = split_lines(verify.out);
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "problem: the entry table requires the link column (links or hard links), which the stub "
                        "of qelpak 0.5.0 does not read: it stops with \"Error damaged entry table\" before it "
                        "writes anything"),
              said.end())
        << verify.out;
    EXPECT_EQ(said.back(), "x.run: FAILS: the stub of qelpak 0.5.0 cannot read its entry table: make the file again");

    const std::string plain = format::encode_name("app") + entry("app\\a.txt", "a");
    const TreeTable times = tree_table_for(plain, {{QELPAK_LINK_NONE, {1000, 5}, std::nullopt, true}}, {});
    const fs::path timed = made("timed.run", sfx_bytes(times.archive, 0, earlier_stub("walk3-linux"), times.table));
    EXPECT_EQ(run_in_fresh_directory(timed).status, 0);
    const Outcome timed_verify = tool({"verify", "timed.run"});
    EXPECT_EQ(timed_verify.status, 0) << timed_verify.out;
    EXPECT_NE(timed_verify.out.find("warning: the entry table holds modification times, which the stub of qelpak "
                                    "0.5.0 passes over: every file and directory it makes gets the time of its "
                                    "making\n"),
              std::string::npos)
        << timed_verify.out;
}

}  // namespace
}  // namespace qelpak::e2e
