// qelpak: builds self-extracting files.
#include "commands.hpp"
#include "failure.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#ifndef QELPAK_VERSION
#define QELPAK_VERSION "0.0.0"
#endif

namespace {

constexpr const char *usage_hint = "Run 'qelpak --help' for usage.";

}  // namespace

int main(int argc, char **argv)
{
    using namespace qelpak::tool;

    CLI::App app{"qelpak " QELPAK_VERSION " - self-extracting archives.\n"
                 "A self-extracting file is one executable: run it and it makes one directory "
                 "and writes every stored file into it.",
                 "qelpak"};
    app.set_version_flag("--version", "qelpak " QELPAK_VERSION);
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  qelpak create hello.run examples/hello   make hello.run from a folder\n"
               "  ./hello.run                              extract it: makes hello/\n"
               "  qelpak attach setup.run payload.bin      put the stub before a raw archive");

    CreateOptions create;
    auto *create_cmd = app.add_subcommand(
        "create", "Make a self-extracting file from a folder of files.\n"
                  "The folder's files are stored as NAME\\FILE in byte order of their names.");
    create_cmd->add_option("OUTPUT", create.output, "The self-extracting file to write")->required();
    create_cmd->add_option("FOLDER", create.folder, "The folder whose files it holds")->required();
    create_cmd->add_option("--name", create.name,
                           "The directory it creates (default: FOLDER's base name)");
    create_cmd->add_flag("-f,--force", create.force, "Replace OUTPUT if it exists");
    create_cmd->add_option("--stub", create.stub, "Use this extractor image instead of the built-in one");
    create_cmd->footer("Example:\n  qelpak create --name demo demo.run ./site\n");

    AttachOptions attach;
    auto *attach_cmd = app.add_subcommand(
        "attach", "Put the extractor in front of a raw archive written by another tool.\n"
                  "The archive is checked first; one that would not extract cleanly is refused.");
    attach_cmd->add_option("OUTPUT", attach.output, "The self-extracting file to write")->required();
    attach_cmd->add_option("ARCHIVE", attach.archive, "The raw archive")->required();
    attach_cmd->add_flag("-f,--force", attach.force,
                         "Replace OUTPUT if it exists, and attach a faulty archive anyway");
    attach_cmd->add_option("--stub", attach.stub, "Use this extractor image instead of the built-in one");
    attach_cmd->footer("Example:\n  qelpak attach setup.run payload.qpk\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion &) {
        std::cout << "qelpak " QELPAK_VERSION "\n";
        return 0;
    } catch (const CLI::ParseError &e) {
        std::cerr << "qelpak: " << e.what() << '\n' << usage_hint << '\n';
        return 2;
    }

    try {
        if (*create_cmd)
            return run_create(create);
        if (*attach_cmd)
            return run_attach(attach);
    } catch (const Failure &e) {
        std::cerr << "qelpak: " << e.what() << '\n';
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "qelpak: " << e.what() << '\n';
        return 1;
    }
    return 2;
}
