// A folder made into a self-extracting file for Linux on another processor
// by `qelpak create --target linux-PROCESSOR`, with the stub qelpak
// carries, then run under qemu-user as its user would.  The same folder
// comes back, with the same messages as the Linux stub's run on this host,
// from the stored file as from the compressed ones, which the processor's
// stubs that decode zstd (by default) and LZMA2 (at best) extract on
// their worker threads.
#include "format/stub_identity.hpp"
#include "loaders.hpp"
#include "support.hpp"
#include "systems.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

class MadeForQemu : public MadeFor, public ::testing::WithParamInterface<const char *> {};

TEST_P(MadeForQemu, LinuxUnderQemu)
{
    const std::string compression = GetParam();
    // The strongest setting keeps LZMA2, the smaller on this payload.
    const std::string decodes = compression == "none" ? "" : compression == "best" ? "-lzma2" : "-zstd";
    const Loader &stub = loader(std::string(QELPAK_E2E_SYSTEM) + decodes);
    if (const std::string why = unavailable(stub); !why.empty())
        GTEST_SKIP() << why;
    make(std::string("linux-") + QELPAK_E2E_SYSTEM, "app.run", {"--compression=" + compression});
    // The file starts with the stub asked for.
    const std::string image = read_bytes(stub.stub);
    const std::string made = read_bytes(work / "app.run");
    ASSERT_GT(made.size(), image.size());
    EXPECT_EQ(format::masked_image(made.substr(0, image.size())), format::masked_image(image));
    const Outcome run = run_program(stub, {work, "app.run"});
    ASSERT_TRUE(run.exited && !run.timed_out) << describe(run);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string why;
    const auto messages = after_banner(run.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, expected_messages);
    EXPECT_EQ(run.err, "");
    fs::remove(work / "app.run");
    expect_same_folder(work / "App", root / "App", true);
}

INSTANTIATE_TEST_SUITE_P(Compression, MadeForQemu, ::testing::Values("none", "default", "best"));

}  // namespace
}  // namespace qelpak::e2e
