// The table of systems against the places outside C++ that name the
// systems too: the build's list of stubs, each stub's size limit in its
// build file, the bash completion's --target words, the digest list and
// the script that installs what a build needs.
// A row added, removed or changed in one of them alone fails here.
#include "format/archive.hpp"
#include "format/sfx_file.hpp"
#include "format/stub_identity.hpp"
#include "format/systems.hpp"
#include "tool/embedded_stubs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// The stubs of each row, as the build lists and embeds them: its
// store-only stub, then the one that decodes its codec where it has one.
struct RowStub {
    const fmt::System *system;
    std::uint32_t codec;  // 0: store-only
    bool operator==(const RowStub &) const = default;
};

std::vector<RowStub> row_stubs()
{
    std::vector<RowStub> all;
    for (const fmt::System &system : fmt::systems) {
        all.push_back({&system, 0});
        for (const fmt::DecodingStub &decoding : system.decoding)
            if (decoding.codec != 0)
                all.push_back({&system, decoding.codec});
    }
    return all;
}

std::string shown(const RowStub &stub)
{
    return std::string(stub.system->word) + (stub.codec ? " " + fmt::codec_words(QELPAK_CODEC_BIT(stub.codec)) : "");
}

TEST(Systems, EachDecodingStubsCodecIsKnown)
{
    for (const fmt::System &system : fmt::systems) {
        SCOPED_TRACE(std::string(system.word));
        for (const fmt::DecodingStub &decoding : system.decoding) {
            if (decoding.codec == 0)
                continue;
            ASSERT_NE(fmt::codec_of(decoding.codec), nullptr);
            EXPECT_EQ(fmt::codec_named(fmt::codec_of(decoding.codec)->word), fmt::codec_of(decoding.codec));
            EXPECT_EQ(system.decoding_stub(decoding.codec), &decoding);
            EXPECT_GT(decoding.size_limit, system.size_limit);
            EXPECT_FALSE(decoding.missing.empty());
        }
        // The first names the codec create uses by default.
        EXPECT_TRUE(system.decoding[0].codec != 0 || system.decoding[1].codec == 0);
    }
    EXPECT_EQ(fmt::codec_words(QELPAK_CODEC_BIT(QELPAK_CODEC_ZSTD) | QELPAK_CODEC_BIT(QELPAK_CODEC_DEFLATE)),
              "zstd deflate");
    EXPECT_EQ(fmt::codec_words(QELPAK_CODEC_BIT(9)), "codec 9");
    EXPECT_EQ(fmt::codec_words(0), "");
}

// What the build made: each carried stub's header tells its row, its
// extension what it decodes, and it keeps within its row's limit.
TEST(Systems, TheCarriedStubsAreTheirRows)
{
    const auto embedded = qelpak::tool::embedded_stubs();
    const std::vector<RowStub> rows = row_stubs();
    ASSERT_EQ(embedded.size(), rows.size());
    for (std::size_t k = 0; k < embedded.size(); ++k) {
        const fmt::System &system = *rows[k].system;
        const std::uint32_t codecs = rows[k].codec ? QELPAK_CODEC_BIT(rows[k].codec) : 0;
        SCOPED_TRACE(shown(rows[k]));
        EXPECT_EQ(embedded[k].system, system.word);
        EXPECT_EQ(embedded[k].codecs, codecs);
        if (embedded[k].size == 0)
            continue;  // not built here
        const std::span<const char> image(reinterpret_cast<const char *>(embedded[k].bytes),
                                          embedded[k].size);
        const fmt::Executable exe = fmt::read_executable(image);
        EXPECT_EQ(exe.kind, system.kind);
        EXPECT_EQ(exe.system, system.header_text);
        EXPECT_EQ(fmt::decoded_codecs(image, fmt::data_offset_field(image)), codecs);
        EXPECT_LE(image.size(), rows[k].codec ? system.decoding_stub(rows[k].codec)->size_limit : system.size_limit);
    }
}

TEST(Systems, TheBuildListsTheRowsInOrder)
{
    const std::string list =
        found(source("CMakeLists.txt"), R"(set\(QELPAK_STUBS\s+([^)]*)\))");
    std::vector<std::string> listed;
    std::istringstream fields(list);
    for (std::string variable, target, word, codec; fields >> variable >> target >> word >> codec;)
        listed.push_back(word + (codec == "none" ? "" : " " + codec));
    std::vector<std::string> expected;
    for (const RowStub &stub : row_stubs())
        expected.push_back(shown(stub));
    EXPECT_EQ(listed, expected);
}

TEST(Systems, EachStubIsHeldToItsRowsLimit)
{
    // Where each stub's build sets the size its link may not pass.
    struct Limit {
        std::string word;
        std::uint32_t codec;  // 0: the store-only stub
        std::string file, pattern;
    };
    constexpr std::uint32_t none = 0, zstd = QELPAK_CODEC_ZSTD, lzma2 = QELPAK_CODEC_LZMA2;
    const Limit limits[] = {
        {"linux", none, "CMakeLists.txt", R"(TARGET_FILE:qelpak-sfx> -DLIMIT=(\d+))"},
        {"linux", zstd, "CMakeLists.txt", R"(foreach\(codec_limit zstd=(\d+))"},
        {"linux", lzma2, "CMakeLists.txt", R"(foreach\(codec_limit [^)]*lzma2=(\d+))"},
        {"dos", none, "src/platform/dos/dos.ld", R"(<= (\d+), "the DOS stub)"},
        {"windows", none, "cmake/WindowsStub.cmake", R"(QELPAK_WINDOWS_STUB_LIMIT (\d+))"},
        {"windows", QELPAK_CODEC_DEFLATE, "cmake/WindowsStub.cmake", R"(QELPAK_WINDOWS_DEFLATE_STUB_LIMIT (\d+))"},
    };
    std::vector<Limit> all(std::begin(limits), std::end(limits));
    for (const std::string word : {"linux-arm64", "linux-i386", "linux-armhf"}) {
        const std::string call = R"(OPTION )" + word + R"(\s[^)]*?\s)";
        all.push_back({word, none, "cmake/CrossStub.cmake", call + R"(LIMIT (\d+))"});
        all.push_back({word, zstd, "cmake/CrossStub.cmake", call + R"(ZSTD_LIMIT (\d+))"});
        all.push_back({word, lzma2, "cmake/CrossStub.cmake", call + R"(LZMA2_LIMIT (\d+))"});
    }
    ASSERT_EQ(all.size(), row_stubs().size());
    for (const Limit &limit : all) {
        SCOPED_TRACE(limit.word + " " + std::to_string(limit.codec));
        const fmt::System *system = fmt::system_of(*fmt::target_named(limit.word));
        ASSERT_TRUE(limit.codec == 0 || system->decoding_stub(limit.codec));
        EXPECT_EQ(found(source(limit.file), limit.pattern),
                  std::to_string(limit.codec ? system->decoding_stub(limit.codec)->size_limit : system->size_limit));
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
        for (const std::string_view missing :
             {system.missing, system.decoding[0].missing, system.decoding[1].missing}) {
            std::istringstream packages(found(std::string(missing), R"(apt-get install ([^,]*))"));
            for (std::string package; packages >> package;)
                EXPECT_TRUE(words.contains(package)) << system.word << ": " << package;
        }
    }
}

// Each line names a row, and a decoding stub's line the row's codec.
TEST(Systems, TheDigestListNamesOnlyRows)
{
    for (const fmt::ListedStub &stub : fmt::listed_stubs()) {
        SCOPED_TRACE(std::string(stub.digest) + " " + std::string(stub.system));
        const auto kind = fmt::target_named(stub.system);
        ASSERT_TRUE(kind);
        if (stub.codecs != 0) {
            ASSERT_EQ(std::popcount(stub.codecs), 1);
            EXPECT_NE(fmt::system_of(*kind)->decoding_stub(std::countr_zero(stub.codecs)), nullptr);
        }
    }
}

}  // namespace
