// The world the Linux stub starts with: what it does for --target and the
// setup program beyond the walk, and the words it gives for a failure.
#include "format/byte_source.h"
#include "platform/posix/posix_stub.h"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test runs in its scratch directory, as the stub runs in the one it
// was started in, and goes back where it was.
class Stub_World : public qelpak::test::Scratch_Dir {
  protected:
    void SetUp() override
    {
        Scratch_Dir::SetUp();
        previous_ = fs::current_path();
        fs::current_path(dir);
        world_ = Platform_Start();
    }
    void TearDown() override
    {
        fs::current_path(previous_);
        Scratch_Dir::TearDown();
    }

    World *world_ = nullptr;

  private:
    fs::path previous_;
};

TEST_F(Stub_World, HasEveryHostOperation)
{
    EXPECT_NE(world_->enter_target, nullptr);
    EXPECT_NE(world_->run_setup, nullptr);
    EXPECT_NE(world_->reason, nullptr);
    EXPECT_NE(world_->close_file, nullptr);
    EXPECT_NE(world_->make_link, nullptr);
    EXPECT_NE(world_->make_hard_link, nullptr);
    EXPECT_NE(world_->set_directory_time, nullptr);
    EXPECT_NE(world_->free_space, nullptr);
    EXPECT_EQ(world_->update, 0);
    EXPECT_EQ(world_->output_closed, 0);
}

// The start catches what would end the process (to remove a temporary
// first), ignores what must fail a write instead, and leaves a signal the
// parent ignored ignored.
TEST_F(Stub_World, StartCatchesTheSignalsThatEndTheProcess)
{
    struct sigaction previous {}, now {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &previous), 0);
    signal(SIGHUP, SIG_IGN);
    Platform_Start();
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGHUP, &previous, nullptr);
    for (const int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR2, SIGPROF}) {
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_NE(now.sa_handler, SIG_DFL) << strsignal(sig);
        EXPECT_NE(now.sa_handler, SIG_IGN) << strsignal(sig);
    }
    for (const int sig : {SIGPIPE, SIGXFSZ}) {
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(sig);
    }
}

// The archive is opened before the current directory changes and is the
// stream the walk's open_archive gets afterwards; every missing level of
// the target is made.
TEST_F(Stub_World, EnterTargetMakesTheLevelsAndKeepsTheArchive)
{
    ASSERT_EQ(world_->enter_target(world_, "a/b//c", "no-such-program"), 0);
    EXPECT_EQ(fs::current_path(), fs::canonical(dir) / "a" / "b" / "c");

    Byte_Source *archive = world_->open_archive(world_, "no-such-program");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(world_->open_archive(world_, "no-such-program"), archive);
    char magic[4] = {};
    ASSERT_EQ(Source_Read(archive, magic, sizeof magic), sizeof magic);
    EXPECT_EQ(std::memcmp(magic, "\x7f" "ELF", 4), 0);  // the program this test runs in
    EXPECT_EQ(Source_Close(archive), 0);
}

// A target that cannot be made is a failure with the host's words, and
// the current directory stays where it was.
TEST_F(Stub_World, EnterTargetBelowAFileFails)
{
    std::ofstream("file") << "x";
    EXPECT_EQ(world_->enter_target(world_, "file/sub", "no-such-program"), -1);
    ASSERT_NE(world_->reason(world_), nullptr);
    EXPECT_STREQ(world_->reason(world_), "Not a directory");
    EXPECT_EQ(fs::current_path(), fs::canonical(dir));
}

// A run that kept no setup program's name has nothing to start: the
// shells' status for a missing program, and nothing replaced.
TEST_F(Stub_World, RunSetupWithoutAName)
{
    char *args[2] = {nullptr, nullptr};
    EXPECT_EQ(world_->run_setup(world_, "", args), 127);
    EXPECT_STREQ(world_->reason(world_), "No such file or directory");
    EXPECT_EQ(args[0], nullptr);
}

}  // namespace
