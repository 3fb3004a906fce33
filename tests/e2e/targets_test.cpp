// qelpak making and reading files for Windows and for Linux on arm64, i386
// and armhf: what
// create and attach refuse for each, and what list, info and verify say
// of the result.  Most cases use a stub made here of header bytes and the
// stub record alone, so that they run whether or not this qelpak carries
// the real stubs; the cases of the built-in stubs skip where it does not.
#include "format/stub_identity.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qelpak::e2e {
namespace {

void put(std::string &bytes, std::size_t at, std::size_t width, std::uint64_t value)
{
    for (std::size_t k = 0; k < width; ++k)
        bytes[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
}

// The record every stub carries, as a bare stub holds it.
std::string bare_record()
{
    std::string record(QELPAK_EXTENSION_AT + QELPAK_EXTENSION_SIZE, '\0');
    const std::string marker(format::offset_marker.begin(), format::offset_marker.end());
    record.replace(0, marker.size(), marker);
    put(record, QELPAK_MARKER_SIZE, 4, QELPAK_UNPATCHED_OFFSET);
    const std::size_t at = QELPAK_EXTENSION_AT;
    record.replace(at, QELPAK_EXTENSION_MAGIC_SIZE, "QELPAKEX");
    put(record, at + QELPAK_EXTENSION_LENGTH_AT, 4, QELPAK_EXTENSION_SIZE);
    put(record, at + QELPAK_EXTENSION_VERSION_AT, 4, QELPAK_EXTENSION_VERSION);
    for (std::size_t slot = 0; slot < QELPAK_EXTENSION_PATCHED_SLOTS; ++slot)
        put(record, at + QELPAK_EXTENSION_TABLE_AT + 4 * slot, 4, QELPAK_UNPATCHED_OFFSET);
    record.replace(at + QELPAK_EXTENSION_BUILDER_AT, 5, QELPAK_E2E_VERSION);
    return record;
}

// A PE32+ for x86-64 of 0x800 bytes: headers up to 0x400, one section of
// 0x400 raw bytes holding the record.
std::string windows_stub()
{
    std::string pe(0x800, '\0');
    pe.replace(0, 2, "MZ");
    put(pe, 4, 2, 1);
    put(pe, 0x3C, 4, 0x80);
    pe.replace(0x80, 4, std::string("PE\0\0", 4));
    put(pe, 0x84, 2, 0x8664);
    put(pe, 0x86, 2, 1);
    put(pe, 0x94, 2, 240);
    put(pe, 0x98, 2, 0x20B);
    put(pe, 0x98 + 60, 4, 0x400);
    const std::size_t section = 0x98 + 240;
    pe.replace(section, 5, ".data");
    put(pe, section + 16, 4, 0x400);
    put(pe, section + 20, 4, 0x400);
    pe.replace(0x500, bare_record().size(), bare_record());
    return pe;
}

// A 64-bit ELF for `machine` of 0x400 bytes, one segment covering them,
// holding the record.
std::string elf_stub(std::uint64_t machine)
{
    std::string elf(0x400, '\0');
    elf.replace(0, 6, "\x7f" "ELF\x02\x01");
    put(elf, 18, 2, machine);
    put(elf, 32, 8, 64);
    put(elf, 54, 2, 56);
    put(elf, 56, 2, 1);
    put(elf, 64 + 32, 8, elf.size());
    elf.replace(0x200, bare_record().size(), bare_record());
    return elf;
}

// The same for a 32-bit little-endian ELF with `flags` in e_flags.
std::string elf32_stub(std::uint64_t machine, std::uint64_t flags)
{
    std::string elf(0x400, '\0');
    elf.replace(0, 6, "\x7f" "ELF\x01\x01");
    put(elf, 18, 2, machine);
    put(elf, 28, 4, 52);
    put(elf, 36, 4, flags);
    put(elf, 42, 2, 32);
    put(elf, 44, 2, 1);
    put(elf, 52 + 16, 4, elf.size());
    elf.replace(0x200, bare_record().size(), bare_record());
    return elf;
}

class Targets : public ::testing::Test {
  protected:
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }
    std::string stub(const std::string &name, const std::string &bytes)
    {
        write_bytes(dir / name, bytes);
        return (dir / name).string();
    }
    // info's "name:   value" lines.
    std::map<std::string, std::string> info_fields(const std::string &file)
    {
        const Outcome info = tool({"info", file});
        EXPECT_EQ(info.status, 0) << info.err;
        return e2e::info_fields(info.out);
    }
    TempDir dir;
};


// Every name Windows would refuse or change, and every pair that meets
// once case is ignored, is named in the one failure, and nothing is
// written.  The same folder suits Linux.
TEST_F(Targets, WindowsNamesAreRefusedUpFront)
{
    make_folder(dir.path(), "app",
                {{"a:b.txt", "1"}, {"what?", "2"}, {"CON", "3"}, {"aux.c", "4"}, {"trail.", "5"},
                 {"COM1.log", "6"}, {"CONIN$", "7"}, {"\xff.txt", "8"}, {"Read.me", "9"},
                 {"READ.ME", "10"}, {"Sub", "11"}, {"ok.txt", "13"}});
    fs::create_directory(dir / "app" / "sub");
    write_bytes(dir / "app" / "sub" / "x", "12");
    const std::string pe = stub("win.exe", windows_stub());
    for (const std::vector<std::string> &how : {std::vector<std::string>{"--stub", pe},
                                                 {"--target", "windows", "--stub", pe}}) {
        std::vector<std::string> args{"create"};
        args.insert(args.end(), how.begin(), how.end());
        args.insert(args.end(), {"app.exe", "app"});
        const Outcome made = tool(args);
        EXPECT_EQ(made.status, 1);
        const std::string at = "qelpak: warning: " + pe +
                               " is not a stub qelpak made: 'qelpak verify' will not vouch for "
                               "the files made with it\n";
        auto q = [](const std::string &name) { return "'app/" + name + "'"; };
        const std::string device = " is a device name, which Windows would open in place of a file";
        EXPECT_EQ(made.err,
                  at + lines({"qelpak: these names do not suit Windows, which refuses the "
                              "characters <>:\"|?*, device names and a trailing dot or space, "
                              "and ignores case:",
                              "  " + q("COM1.log") + ": 'COM1'" + device,
                              "  " + q("CON") + ": 'CON'" + device,
                              "  " + q("CONIN$") + ": 'CONIN$'" + device,
                              "  " + q("READ.ME") + " and " + q("Read.me") +
                                  " would be one on Windows, which ignores case ('app\\READ.ME' "
                                  "and 'app\\Read.me')",
                              "  " + q("sub") + " and " + q("Sub") +
                                  " would be one on Windows, which ignores case ('app\\sub' and "
                                  "'app\\Sub')",
                              "  " + q("a:b.txt") + ": the character ':', which Windows reserves "
                                                    "(it would name an alternate data stream)",
                              "  " + q("aux.c") + ": 'aux'" + device,
                              "  " + q("trail.") + ": it ends in a dot, which Windows drops",
                              "  " + q("what?") + ": the character '?', which Windows reserves",
                              "  " + q("?.txt") + ": it is not valid UTF-8, which Windows's "
                                                     "wide-character names cannot hold"}));
        EXPECT_FALSE(fs::exists(dir / "app.exe"));
    }
    const Outcome linux = tool({"create", "app.run", "app"});
    EXPECT_EQ(linux.status, 0) << linux.err;
}

// A Windows file keeps the names' case, is not padded for alignment (the
// Windows stub copies through a buffer), and is named as Windows's by
// info, verify and list.
TEST_F(Targets, WindowsFileOfTheTool)
{
    make_folder(dir.path(), "App", {{"Big.Dat", pattern(2 << 20)}, {"ReadMe.txt", "read me\n"}});
    const std::string pe = stub("win.exe", windows_stub());
    const Outcome made = tool({"create", "--target", "windows", "--stub", pe, "app.exe", "App"});
    ASSERT_EQ(made.status, 0) << made.err;

    const Outcome list = tool({"list", "app.exe"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, lines({"App", "2097152  App\\Big.Dat", "      8  App\\ReadMe.txt",
                               "2 files, 2097160 bytes"}));
    auto fields = info_fields("app.exe");
    EXPECT_EQ(fields["stub"], "Windows, 2048 bytes, not a stub qelpak made");
    EXPECT_EQ(fields["system"], "Windows x86-64 (PE32+)");
    EXPECT_EQ(fields["data_offset"], std::to_string(0x800 + created_table_size(2) + created_section_size("App")));
    const Outcome json = tool({"info", "--json", "app.exe"});
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["stub"]["kind"], "windows");
    EXPECT_EQ(doc["stub"]["system"], "Windows x86-64 (PE32+)");

    // Only the stub fails it: the names are fine for Windows.
    const Outcome verify = tool({"verify", "app.exe"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, lines({"app.exe: directory App, 2 entries, 2097160 bytes",
                                 "problem: " + std::string(format::not_genuine_text),
                                 "app.exe: FAILS: what running it does cannot be checked"}));

    // Windows runs no setup program.
    const Outcome run = tool({"create", "--target", "windows", "--stub", pe, "--run", "ReadMe.txt",
                              "setup.exe", "App"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("--run 'ReadMe.txt': the setup program is run on Linux only; the "
                           "Windows extractor runs none"),
              std::string::npos)
        << run.err;
}

// verify and attach judge an archive for Windows by Windows's rules: what
// Linux extracts as it stands, Windows refuses or merges.
TEST_F(Targets, WindowsRulesInVerifyAndAttach)
{
    const std::string archive = format::encode_name("app") + entry("app\\a:b", "1") +
                                entry("app\\X.txt", "2") + entry("app\\x.TXT", "3");
    write_bytes(dir / "archive", archive);
    const std::string pe = stub("win.exe", windows_stub());
    const Outcome refused = tool({"attach", "--stub", pe, "app.exe", "archive"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("qelpak: 'archive': entry 1 'app\\a:b' at byte 4: unsafe path: "
                               "'a:b': the character ':', which Windows reserves"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("would not extract cleanly; use --force"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "app.exe"));

    ASSERT_EQ(tool({"attach", "--force", "--stub", pe, "app.exe", "archive"}).status, 0);
    const Outcome verify = tool({"verify", "app.exe"});
    EXPECT_EQ(verify.status, 1);
    const auto said = split_lines(verify.out);
    auto has = [&](const std::string &start) {
        return std::any_of(said.begin(), said.end(),
                           [&](const std::string &line) { return line.starts_with(start); });
    };
    EXPECT_TRUE(has("problem: entry 1 'app\\a:b' at byte ")) << verify.out;
    EXPECT_TRUE(has("warning: entry 3 'app\\x.TXT' at byte ")) << verify.out;
    EXPECT_NE(verify.out.find("the same path as entry 2, which it replaces"), std::string::npos);

    // The same archive extracts cleanly on Linux.
    ASSERT_EQ(tool({"attach", "app.run", "archive"}).status, 0);
    const Outcome on_linux = tool({"verify", "app.run"});
    EXPECT_EQ(on_linux.status, 0) << on_linux.out;
}

// The Linux stubs of other processors are the Linux stub: alignment, modes
// and the setup program as for x86-64.  An ELF for any other machine, or
// a 32-bit ARM one not built for hard-float EABI5, is none of ours.
TEST_F(Targets, OtherLinuxProcessorsAndForeignElf)
{
    make_folder(dir.path(), "app", {{"big", pattern(2 << 20)}, {"setup.sh", "#!/bin/sh\n"}});
    fs::permissions(dir / "app" / "setup.sh", fs::perms(0755));
    struct Processor {
        const char *target;
        std::string bytes;
        const char *kind;    // info's stub kind
        const char *system;  // and system
    };
    const Processor processors[] = {
        {"linux-arm64", elf_stub(183), "Linux arm64", "Linux arm64 (ELF)"},
        {"linux-i386", elf32_stub(3, 0), "Linux i386", "Linux i386 (ELF32)"},
        {"linux-armhf", elf32_stub(40, 0x05000400), "Linux armhf", "Linux armhf (ELF32)"},
    };
    for (const Processor &p : processors) {
        SCOPED_TRACE(p.target);
        const std::string path = stub(p.target, p.bytes);
        const Outcome made =
            tool({"create", "--force", "--target", p.target, "--stub", path, "--run", "setup.sh", "app.run", "app"});
        ASSERT_EQ(made.status, 0) << made.err;
        const auto fields = info_fields("app.run");
        EXPECT_EQ(fields.at("stub"), std::string(p.kind) + ", 1024 bytes, not a stub qelpak made");
        EXPECT_EQ(fields.at("system"), p.system);
        EXPECT_EQ(fields.at("setup"), "runs app\\setup.sh after extraction");
        // The first content starts a page.
        const auto first = std::stoull(fields.at("data_offset")) + 4 + std::string("app\\big").size() + 1 + 4;
        EXPECT_EQ(first % 4096, 0u) << fields.at("data_offset");
        EXPECT_EQ(nlohmann::json::parse(tool({"info", "--json", "app.run"}).out)["stub"]["kind"],
                  p.target);

        const Outcome mismatch = tool({"create", "--target", "windows", "--stub", path, "x.exe", "app"});
        EXPECT_EQ(mismatch.status, 1);
        EXPECT_NE(mismatch.err.find(path + ": is a " + p.kind + " stub, not one for --target windows"),
                  std::string::npos)
            << mismatch.err;
    }
    // A --stub of another Linux processor is taken as what its header says.
    const std::string i386 = (dir / "linux-i386").string();
    const Outcome crossed = tool({"create", "--target", "linux-armhf", "--stub", i386, "x.run", "app"});
    EXPECT_EQ(crossed.status, 1);
    EXPECT_NE(crossed.err.find(i386 + ": is a Linux i386 stub, not one for --target linux-armhf"),
              std::string::npos)
        << crossed.err;

    struct Foreign {
        std::string bytes;
        const char *system;
    };
    const Foreign foreign[] = {
        {elf_stub(22), "ELF64 for S/390 (machine 22), which qelpak makes no stub for"},
        {elf32_stub(40, 0x05000200),
         "ELF32 for ARM (machine 40), not hard-float EABI5, which qelpak makes no stub for"},
        {elf32_stub(40, 0x04000400),
         "ELF32 for ARM (machine 40), not hard-float EABI5, which qelpak makes no stub for"},
    };
    for (const Foreign &f : foreign) {
        SCOPED_TRACE(f.system);
        const std::string path = stub("foreign", f.bytes);
        ASSERT_EQ(tool({"create", "--force", "--stub", path, "other.run", "app"}).status, 0);
        const auto fields = info_fields("other.run");
        EXPECT_EQ(fields.at("stub"), "another system, 1024 bytes, not a stub qelpak made");
        EXPECT_EQ(fields.at("system"), f.system);
        EXPECT_EQ(nlohmann::json::parse(tool({"info", "--json", "other.run"}).out)["stub"]["kind"],
                  "unknown");
    }
}

// With the stubs this qelpak carries: a file that verify vouches for, or,
// where it was built without the stub, an error that says what to install.
struct BuiltIn {
    const char *target;
    const char *stub_path;  // empty: not built
    const char *file;
    const char *missing;
    const char *system;
};

void PrintTo(const BuiltIn &b, std::ostream *out) { *out << "--target " << b.target; }

class BuiltInStub : public Targets, public ::testing::WithParamInterface<BuiltIn> {};

TEST_P(BuiltInStub, MakesAFileVerifyVouchesFor)
{
    const BuiltIn &b = GetParam();
    if (std::string(b.stub_path).empty())
        GTEST_SKIP() << "this qelpak was built without the " << b.target << " stub";
    make_folder(dir.path(), "app", {{"a.txt", "a\n"}});
    make_folder(dir / "app", "sub", {{"b.txt", "b\n"}});
    const Outcome made = tool({"create", "--target", b.target, b.file, "app"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const auto fields = info_fields(b.file);
    EXPECT_EQ(fields.at("system"), b.system);
    EXPECT_NE(fields.at("stub").find("made by qelpak"), std::string::npos) << fields.at("stub");
    const Outcome verify = tool({"verify", b.file});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find(": OK: running it in an empty directory extracts 2 files"),
              std::string::npos)
        << verify.out;
}

TEST_P(BuiltInStub, WithoutItSaysWhatToInstall)
{
    const BuiltIn &b = GetParam();
    if (!std::string(b.stub_path).empty())
        GTEST_SKIP() << "this qelpak carries the " << b.target << " stub";
    make_folder(dir.path(), "app", {{"a.txt", "a\n"}});
    const Outcome made = tool({"create", "--target", b.target, b.file, "app"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, std::string("qelpak: ") + b.missing + "\n");
    EXPECT_FALSE(fs::exists(dir / b.file));
}

INSTANTIATE_TEST_SUITE_P(
    Stubs, BuiltInStub,
    ::testing::Values(
        BuiltIn{"windows", QELPAK_E2E_WINDOWS_STUB, "app.exe",
                "this qelpak was built without the Windows stub (it is built with the MinGW-w64 "
                "cross compiler: apt-get install g++-mingw-w64-x86-64, then build qelpak again); "
                "use --stub with a Windows stub file",
                "Windows x86-64 (PE32+)"},
        BuiltIn{"linux-arm64", QELPAK_E2E_LINUX_ARM64_STUB, "app.run",
                "this qelpak was built without the arm64 Linux stub (it is built with the aarch64 "
                "cross compiler and musl: apt-get install gcc-aarch64-linux-gnu musl-dev:arm64, "
                "then build qelpak again); use --stub with an arm64 Linux stub file",
                "Linux arm64 (ELF)"},
        BuiltIn{"linux-i386", QELPAK_E2E_LINUX_I386_STUB, "app.run",
                "this qelpak was built without the i386 Linux stub (it is built with the i686 "
                "cross compiler and musl: apt-get install gcc-i686-linux-gnu musl-dev:i386, "
                "then build qelpak again); use --stub with an i386 Linux stub file",
                "Linux i386 (ELF32)"},
        BuiltIn{"linux-armhf", QELPAK_E2E_LINUX_ARMHF_STUB, "app.run",
                "this qelpak was built without the armhf Linux stub (it is built with the armhf "
                "cross compiler and musl: apt-get install gcc-arm-linux-gnueabihf musl-dev:armhf, "
                "then build qelpak again); use --stub with an armhf Linux stub file",
                "Linux armhf (ELF32)"}),
    [](const auto &param) {
        std::string name = param.param.target;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace qelpak::e2e
