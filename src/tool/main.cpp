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
               "  qelpak list hello.run                    what it holds\n"
               "  qelpak verify hello.run                  would running it succeed?\n"
               "  qelpak extract -C out hello.run          extract without running it\n"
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
    create_cmd->add_flag("-q,--quiet", create.quiet, "Show no progress bar");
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

    ListOptions list;
    auto *list_cmd = app.add_subcommand(
        "list", "Show what a self-extracting file holds, without running it:\n"
                "the directory it makes, then each entry's size and name in archive order.");
    list_cmd->add_option("FILE", list.file, "The self-extracting file")->required();
    list_cmd->add_flag("--json", list.json, "Print one JSON document, for scripts");
    list_cmd->footer("Examples:\n  qelpak list setup.run\n  qelpak list --json setup.run | jq '.entries[].name'\n");

    InspectOptions verify;
    auto *verify_cmd = app.add_subcommand(
        "verify", "Check that running a self-extracting file in an empty directory would\n"
                  "succeed, without running it or touching the disk. Lists every problem\n"
                  "with the entry's index, name and byte offset. Exit 0 only when it would.");
    verify_cmd->add_option("FILE", verify.file, "The self-extracting file")->required();
    verify_cmd->footer("Example:\n  qelpak verify setup.run && ./setup.run\n");

    ExtractOptions extract;
    auto *extract_cmd = app.add_subcommand(
        "extract", "Extract a self-extracting file without running it: the same messages,\n"
                   "files and exit status as running it would give.");
    extract_cmd->add_option("FILE", extract.file, "The self-extracting file")->required();
    extract_cmd->add_option("-C,--directory", extract.directory,
                            "Extract into DIR instead of the current directory");
    extract_cmd->add_flag("-q,--quiet", extract.quiet, "Show no progress bar");
    extract_cmd->footer("Examples:\n  qelpak extract setup.run\n  qelpak extract -C /tmp/unpacked setup.run\n");

    InspectOptions info;
    auto *info_cmd = app.add_subcommand(
        "info", "Show how a self-extracting file is put together: the stub kind (Linux\n"
                "or DOS) and size, data_offset, the archive's size and entry count.");
    info_cmd->add_option("FILE", info.file, "The self-extracting file")->required();
    info_cmd->footer("Example:\n  qelpak info setup.run\n");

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
        if (*list_cmd)
            return run_list(list);
        if (*verify_cmd)
            return run_verify(verify);
        if (*extract_cmd)
            return run_extract(extract);
        if (*info_cmd)
            return run_info(info);
    } catch (const Failure &e) {
        std::cerr << "qelpak: " << e.what() << '\n';
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "qelpak: " << e.what() << '\n';
        return 1;
    }
    return 2;
}
