// The receiver's options on the Linux stub of another processor, or on a
// stub that decodes blocks (this host's or another processor's): the same
// file, made once with the host's store-only stub and once with the other
// one, run with the same command line in the same kind of directory, must
// print the same bytes on both streams, end with the same status and leave
// the same tree; only --version of a stub that decodes zstd or LZMA2 adds
// its library's notice.  What the host's stub does is checked on its own in
// receiver_test.
#include "format/layout.h"
#include "loaders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qelpak::e2e {
namespace {

std::string file_for(const fs::path &stub)
{
    std::string data;
    for (int k = 0; k < 70000; ++k)
        data += static_cast<char>(k * 7 % 251);
    const std::vector<StoredFile> files = {{"APP\\README.TXT", "read me\n", 0644},
                                           {"APP\\bin\\setup.sh", setup_script, 0755},
                                           {"APP\\data\\table.dat", data, 0600}};
    return table_file(stub, "APP", files, {"APP\\logs"}, true, 2).bytes;
}

// What the stub that decodes zstd prints after the store-only stub's
// --version: zstd's licence, which its second clause asks every binary
// copy to carry.
const std::string zstd_notice =
    "\n"
    "This program contains Zstandard (zstd), the decompression library, under\n"
    "this licence:\n"
    "\n"
    "Copyright (c) Meta Platforms, Inc. and affiliates. All rights reserved.\n"
    "\n"
    "Redistribution and use in source and binary forms, with or without\n"
    "modification, are permitted provided that the following conditions are met:\n"
    "\n"
    " * Redistributions of source code must retain the above copyright notice,\n"
    "   this list of conditions and the following disclaimer.\n"
    "\n"
    " * Redistributions in binary form must reproduce the above copyright\n"
    "   notice, this list of conditions and the following disclaimer in the\n"
    "   documentation and/or other materials provided with the distribution.\n"
    "\n"
    " * Neither the name Facebook, nor Meta, nor the names of its contributors\n"
    "   may be used to endorse or promote products derived from this software\n"
    "   without specific prior written permission.\n"
    "\n"
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\"\n"
    "AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE\n"
    "IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE\n"
    "ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE\n"
    "LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR\n"
    "CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF\n"
    "SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS\n"
    "INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN\n"
    "CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)\n"
    "ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE\n"
    "POSSIBILITY OF SUCH DAMAGE.\n";

// What the stub that decodes LZMA2 prints there: liblzma, in the public
// domain, asks for nothing; the stub says what it holds all the same.
const std::string lzma2_notice =
    "\n"
    "This program contains liblzma of XZ Utils, the LZMA2 decompression\n"
    "library, by Lasse Collin, Igor Pavlov and others. liblzma is in the\n"
    "public domain: you can do whatever you want with it. It is provided\n"
    "\"as is\", without any warranty.\n";

struct Result {
    Outcome outcome;
    Tree tree;
};

struct CommandLine {
    const char *label;
    std::vector<std::string> args;
    // Changes the file before it runs (damage), or nullptr.
    std::function<void(std::string &)> change = nullptr;
    // Puts things in the working directory first, or nullptr.
    std::function<void(const fs::path &)> setup = nullptr;
    // Writes another file made with `stub` at `to` in place of the usual
    // one, or nullptr.
    std::function<void(const fs::path &stub, const fs::path &to)> other_file = nullptr;
    bool stdout_full = false;  // standard output is /dev/full
    bool version = false;      // prints the stub's notices
};

Result run_file(const fs::path &stub, std::string bytes, const CommandLine &c, bool cross)
{
    TempDir work;
    if (c.setup)
        c.setup(work.path());
    if (c.change)
        c.change(bytes);
    if (c.other_file)
        c.other_file(stub, work / "x.run");
    else
        write_bytes(work / "x.run", bytes, fs::perms(0755));
    std::vector<std::string> argv = {"./x.run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Command command = cross ? program_command(loader(QELPAK_E2E_SYSTEM), {work.path(), "x.run", c.args})
                            : Command{work / "x.run", argv, work.path(), {}, {}};
    if (c.stdout_full)
        command.stdout_file = "/dev/full";
    Result result;
    result.outcome = run(command);
    fs::remove(work / "x.run");  // a sparse one would be read whole
    result.tree = snapshot(work.path());
    return result;
}

TEST(CrossReceiver, SameAsTheHostStub)
{
    if (const std::string why = unavailable(loader(QELPAK_E2E_SYSTEM)); !why.empty())
        GTEST_SKIP() << why;
    const std::string host_file = file_for(sfx_path());
    const std::string cross_file = file_for(loader(QELPAK_E2E_SYSTEM).stub);
    const auto flip_last_content = [](std::string &bytes) { bytes[bytes.size() - 100] ^= 1; };
    const auto file_of = [](std::vector<StoredFile> files, std::vector<std::string> empty = {}) {
        return [=](const fs::path &stub, const fs::path &to) {
            write_bytes(to, table_file(stub, "APP", files, empty, true, 0).bytes, fs::perms(0755));
        };
    };
    // Past 4 GiB, in holes: the totals of a 32-bit stub must not wrap.
    const auto sparse = [](const fs::path &stub, const fs::path &to) {
        write_sparse_file(to, table_file(stub, "APP", {}, {}, false, 0).bytes,
                          {{"APP\\a", 0xffffffffu}, {"APP\\b", 0xffffffffu}, {"APP\\c", 5}});
    };
    const std::vector<CommandLine> command_lines = {
        {"extract_then_setup", {}},
        {"setup_arguments_and_status", {"--", "status=3", "two words", ""}},
        {"quiet_noexec", {"--quiet", "--noexec"}},
        {"target", {"--target", "deep/er"}},
        {"target_that_cannot_be_made", {"--target", "plain/sub"}, nullptr,
         [](const fs::path &work) { write_bytes(work / "plain", "a file"); }},
        {"directory_exists", {}, nullptr, [](const fs::path &work) { fs::create_directory(work / "APP"); }},
        {"list", {"--list"}},
        {"check", {"--check"}},
        {"check_damaged", {"--check"}, flip_last_content},
        {"extract_damaged", {}, flip_last_content},
        {"help", {"--help"}},
        {"version", {"--version"}, nullptr, nullptr, nullptr, false, true},
        {"unknown_option", {"--bogus"}},
        {"check_path_through_a_file", {"--check"}, nullptr, nullptr,
         file_of({{"APP\\a", "1", 0644}, {"APP\\b", "2", 0644}, {"APP\\a\\c", "3", 0644}})},
        {"check_name_of_a_directory", {"--check"}, nullptr, nullptr,
         file_of({{"APP\\d\\x", "1", 0644}, {"APP\\d", "2", 0644}})},
        {"check_replaces_read_only", {"--check"}, nullptr, nullptr,
         file_of({{"APP\\a", "1", 0444}, {"APP\\a", "2", 0644}})},
        {"check_empty_directory_through_a_file", {"--check"}, nullptr, nullptr,
         file_of({{"APP\\a", "1", 0644}, {"APP\\A", "2", 0644}}, {"APP\\a\\e"})},
        {"arguments_without_setup", {"--", "x"}, nullptr, nullptr, file_of({{"APP\\a", "1", 0644}})},
        {"list_past_4_gib", {"--list"}, nullptr, nullptr, sparse},
        {"list_to_a_full_device", {"--list"}, nullptr, nullptr, nullptr, true},
        {"check_to_a_full_device", {"--check"}, nullptr, nullptr, nullptr, true},
        {"help_to_a_full_device", {"--help"}, nullptr, nullptr, nullptr, true},
        {"version_to_a_full_device", {"--version"}, nullptr, nullptr, nullptr, true},
    };
    for (const CommandLine &c : command_lines) {
        SCOPED_TRACE(c.label);
        const Result host = run_file(sfx_path(), host_file, c, false);
        const Result other = run_file(loader(QELPAK_E2E_SYSTEM).stub, cross_file, c, true);
        ASSERT_TRUE(host.outcome.exited) << describe(host.outcome);
        ASSERT_TRUE(other.outcome.exited && !other.outcome.timed_out) << describe(other.outcome);
        EXPECT_EQ(other.outcome.status, host.outcome.status);
        const std::string &decodes = loader(QELPAK_E2E_SYSTEM).decodes;
        const std::string notice = decodes == "zstd" ? zstd_notice : decodes == "lzma2" ? lzma2_notice : "";
        EXPECT_EQ(other.outcome.out, host.outcome.out + (c.version ? notice : ""));
        EXPECT_EQ(other.outcome.err, host.outcome.err);
        const std::string differences = compare_trees(host.tree, other.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

}  // namespace
}  // namespace qelpak::e2e
