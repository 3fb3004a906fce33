// The table of systems against the places outside C++ that name the
// systems too: the build's list of stubs, each stub's size limit in its
// build file, the bash completion's --target words, the digest list and
// the script that installs what a build needs.
// A row added, removed or changed in one of them alone fails here.
#include "format/sfx_file.hpp"
#include "format/stub_identity.hpp"
#include "format/systems.hpp"
#include "tool/embedded_stubs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fmt = qelpak::format;

std::string source(const std::string &path)
{
    std::ifstream in(std::string(QELPAK_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in) << path;
    return text.str();
}

// The first group of `pattern`'s first match in `text`; "" for none.
std::string found(const std::string &text, const std::string &pattern)
{
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

std::vector<std::string> words()
{
    std::vector<std::string> all;
    for (const fmt::System &system : fmt::systems)
        all.emplace_back(system.word);
    return all;
}

TEST(Systems, EachRowIsFoundByItsKindAndItsWord)
{
    std::set<fmt::StubKind> kinds;
    for (const fmt::System &system : fmt::systems) {
        SCOPED_TRACE(std::string(system.word));
        EXPECT_TRUE(kinds.insert(system.kind).second);
        EXPECT_EQ(fmt::system_of(system.kind), &system);
        EXPECT_EQ(fmt::target_named(system.word), system.kind);
        EXPECT_EQ(fmt::target_name(system.kind), system.word);
        EXPECT_EQ(fmt::to_string(system.kind), system.shown);
    }
    for (fmt::StubKind kind : {fmt::StubKind::other, fmt::StubKind::unknown})
        EXPECT_EQ(fmt::system_of(kind), nullptr);
    EXPECT_EQ(fmt::target_names(), "linux, dos, windows, linux-arm64, linux-i386 or linux-armhf");
    EXPECT_EQ(fmt::target_help(),
              "linux (default, x86-64), dos, windows (x86-64), linux-arm64, linux-i386 or linux-armhf");
}

// What the build made: each carried stub's header tells its row, and it
// keeps within its row's limit.
TEST(Systems, TheCarriedStubsAreTheirRows)
{
    const auto embedded = qelpak::tool::embedded_stubs();
    ASSERT_EQ(embedded.size(), std::size(fmt::systems));
    for (std::size_t k = 0; k < embedded.size(); ++k) {
        const fmt::System &system = fmt::systems[k];
        SCOPED_TRACE(std::string(system.word));
        EXPECT_EQ(embedded[k].system, system.word);
        if (embedded[k].size == 0)
            continue;  // not built here
        const std::span<const char> image(reinterpret_cast<const char *>(embedded[k].bytes),
                                          embedded[k].size);
        const fmt::Executable exe = fmt::read_executable(image);
        EXPECT_EQ(exe.kind, system.kind);
        EXPECT_EQ(exe.system, system.header_text);
        EXPECT_LE(image.size(), system.size_limit);
    }
}

TEST(Systems, TheBuildListsTheRowsInOrder)
{
    const std::string list =
        found(source("CMakeLists.txt"), R"(set\(QELPAK_STUBS\s+([^)]*)\))");
    std::vector<std::string> listed;
    std::istringstream fields(list);
    for (std::string variable, target, word; fields >> variable >> target >> word;)
        listed.push_back(word);
    EXPECT_EQ(listed, words());
}

TEST(Systems, EachStubIsHeldToItsRowsLimit)
{
    // Where each stub's build sets the size its link may not pass.
    struct Limit {
        std::string word, file, pattern;
    };
    const Limit limits[] = {
        {"linux", "CMakeLists.txt", R"(TARGET_FILE:qelpak-sfx> -DLIMIT=(\d+))"},
        {"dos", "src/platform/dos/dos.ld", R"(<= (\d+), "the DOS stub)"},
        {"windows", "cmake/WindowsStub.cmake", R"(QELPAK_WINDOWS_STUB_LIMIT (\d+))"},
        {"linux-arm64", "cmake/CrossStub.cmake", R"(OPTION linux-arm64\s[^)]*LIMIT (\d+))"},
        {"linux-i386", "cmake/CrossStub.cmake", R"(OPTION linux-i386\s[^)]*LIMIT (\d+))"},
        {"linux-armhf", "cmake/CrossStub.cmake", R"(OPTION linux-armhf\s[^)]*LIMIT (\d+))"},
    };
    ASSERT_EQ(std::size(limits), std::size(fmt::systems));
    for (const Limit &limit : limits) {
        SCOPED_TRACE(limit.word);
        const fmt::System *system = fmt::system_of(*fmt::target_named(limit.word));
        EXPECT_EQ(found(source(limit.file), limit.pattern), std::to_string(system->size_limit));
    }
}

TEST(Systems, TheCompletionOffersEveryWord)
{
    const std::string offered =
        found(source("completions/qelpak.bash"), R"re(--target\)\s+COMPREPLY=\(\$\(compgen -W "([^"]*)")re");
    std::string expected;
    for (const std::string &word : words())
        expected += (expected.empty() ? "" : " ") + word;
    EXPECT_EQ(offered, expected);
}

// What a build without a stub is told to install, the script that sets up
// a build machine installs.
TEST(Systems, TheInstallScriptHasEveryPackageNamed)
{
    std::string script = source("scripts/install-deps.sh");
    std::replace_if(script.begin(), script.end(), [](char c) { return c == '(' || c == ')'; }, ' ');
    std::set<std::string> words;
    std::istringstream in(script);
    for (std::string word; in >> word;)
        words.insert(word);
    for (const fmt::System &system : fmt::systems) {
        std::istringstream packages(found(std::string(system.missing), R"(apt-get install ([^,]*))"));
        for (std::string package; packages >> package;)
            EXPECT_TRUE(words.contains(package)) << system.word << ": " << package;
    }
}

TEST(Systems, TheDigestListNamesOnlyRows)
{
    for (const fmt::ListedStub &stub : fmt::listed_stubs()) {
        if (!stub.digest.empty()) {
            EXPECT_TRUE(fmt::target_named(stub.system)) << stub.digest << " " << stub.system;
        }
    }
}

}  // namespace
