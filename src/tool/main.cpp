// qelpak: builds self-extracting files.
#include "commands.hpp"
#include "text.hpp"

#include "../platform/platform.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <vector>

#ifndef QELPAK_VERSION
#define QELPAK_VERSION "0.0.0"
#endif

namespace {

// Refuses an empty argument where a name is wanted: "" names no file, and
// would only fail later, less clearly.  `what`: "the output name".
CLI::Validator non_empty(const std::string &what)
{
    return CLI::Validator(
        [what](const std::string &value) { return value.empty() ? what + " is empty" : std::string(); },
        "");
}

// A required positional argument; its name already says what it is, so the
// help shows no type after it.  `what` names it in the message for an
// empty one.
template <typename T>
void add_argument(CLI::App *command, const std::string &name, T &value, const std::string &help,
                  const std::string &what)
{
    command->add_option(name, value, help)->required()->type_name("")->check(non_empty(what));
}

// --stub FILE and --target SYSTEM, shared by the commands that write
// self-extracting files.
void add_stub_options(CLI::App *command, std::optional<std::filesystem::path> &stub,
                      std::optional<qelpak::tool::Target> &target)
{
    command->add_option("--stub", stub, "Use this extractor image, not the built-in one")
        ->type_name("FILE")
        ->check(non_empty("the --stub name"));
    // A target's name in any case.
    const CLI::Validator system(
        [](std::string &value) {
            std::string lower = value;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!qelpak::tool::target_named(lower))
                return "invalid argument '" + value + "' for '--target' (" +
                       qelpak::format::target_names() + ")";
            value = lower;
            return std::string();
        },
        "");
    command
        ->add_option_function<std::string>(
            "--target",
            [&target](const std::string &system) { target = qelpak::tool::target_named(system); },
            "The system it runs on: " + qelpak::format::target_help())
        ->type_name("SYSTEM")
        ->transform(system);
}

// A command line the parser refused, said as the GNU tools say it:
// "qelpak list: unexpected argument '-x.run'", then where to read more.
struct UsageError {
    std::string who;      // "qelpak" or "qelpak COMMAND"
    std::string message;
    bool hint = true;     // "Try 'WHO --help' for more information."
};

// An argument nothing took: an option that does not exist, or one too many.
std::string unexpected(const std::string &argument)
{
    const bool option = argument.starts_with("--") ? argument.size() > 2
                                                   : argument.size() == 2 && argument[0] == '-';
    return (option ? "unknown option '" : "unexpected argument '") + argument + "'";
}

UsageError usage_error(const CLI::App &app, const CLI::ParseError &error)
{
    const auto commands = app.get_subcommands();
    const CLI::App *command = commands.empty() ? nullptr : commands.front();
    // What the top level took for no option and no command comes first:
    // it stands before the command.
    const std::vector<std::string> top = app.remaining();
    if (!command) {
        if (top.empty())
            return {"qelpak", "missing command"};
        const std::string &first = top.front();
        if (first == "help")
            return {"qelpak",
                    "there is no 'help' command; run 'qelpak --help', or 'qelpak COMMAND --help' "
                    "for one command",
                    false};
        if (first.starts_with("-"))
            return {"qelpak", unexpected(first)};
        return {"qelpak", "unknown command '" + first + "'"};
    }
    if (!top.empty())
        return {"qelpak", unexpected(top.front())};
    const std::string who = "qelpak " + command->get_name();
    // An argument too many, or an option that does not exist, also leaves
    // an argument missing: it is the cause, and said first.
    if (const auto extra = command->remaining(); !extra.empty())
        return {who, unexpected(extra.front())};
    std::string what = error.what();
    // "NAME: why", for an option or an argument of the command.
    const auto colon = what.find(": ");
    const CLI::Option *option =
        colon == std::string::npos ? nullptr : command->get_option_no_throw(what.substr(0, colon));
    if (dynamic_cast<const CLI::RequiredError *>(&error)) {
        for (const CLI::Option *argument : command->get_options())
            if (argument->get_required() && argument->count() == 0)
                return {who, "missing " + argument->get_name()};
    } else if (option && dynamic_cast<const CLI::ArgumentMismatch *>(&error)) {
        return {who, "option '" + option->get_name() + "' requires an argument"};
    } else if (option && dynamic_cast<const CLI::ValidationError *>(&error)) {
        return {who, what.substr(colon + 2)};
    }
    if (!what.empty())
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return {who, what};
}

// The command line with each "--option=" split into "--option" and an
// empty argument: the parser would take the next argument for its value,
// where the user gave an empty one (and should hear that it is not one
// the option takes).
std::vector<std::string> with_empty_values(int argc, char **argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    for (std::size_t k = 1; k < arguments.size(); ++k) {
        std::string &argument = arguments[k];
        if (argument == "--")
            break;
        if (argument.size() > 3 && argument.starts_with("--") && argument.back() == '=' &&
            argument.find('=') == argument.size() - 1) {
            argument.pop_back();
            arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(k) + 1, "");
            ++k;
        }
    }
    return arguments;
}

// Parses the command line and runs the chosen command; returns the exit
// status.
template <typename Command>
int run_command(CLI::App &app, int argc, char **argv, Command command)
{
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
        const UsageError usage = usage_error(app, e);
        std::cerr << usage.who << ": " << qelpak::tool::printable_lines(usage.message) << '\n';
        if (usage.hint)
            std::cerr << "Try '" << usage.who << " --help' for more information.\n";
        return 2;
    }
    try {
        return command();
    } catch (const std::exception &e) {  // Failure, FormatError and the library's own
        std::cerr << "qelpak: " << qelpak::tool::printable_lines(e.what()) << '\n';
        return 1;
    }
}

// False, with a message, when some of what went to stdout was lost (a
// closed pipe, a full disk, /dev/full).
bool standard_output_written()
{
    // errno tells why only when these last flushes are what failed.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout) && std::cout.good())
        return true;
    const int why = errno;
    std::cerr << "qelpak: cannot write standard output"
              << (why ? std::string(": ") + std::strerror(why) : std::string()) << '\n';
    return false;
}

// Puts /dev/null, opened with `flags`, at descriptor 1.
void stdout_to_null(int flags)
{
    const int fd = ::open("/dev/null", flags);
    if (fd >= 0 && fd != 1) {
        ::dup2(fd, 1);
        ::close(fd);
    }
}

// What the commands meet at the start: whether stdout was closed, and
// whether the parent ignored SIGPIPE.
struct Start {
    bool stdout_closed = false;
    bool pipe_ignored = false;
};

Start prepare_process()
{
    // A closed stdout must not become the first file we open, and what the
    // commands print there must still fail to arrive: it gets /dev/null
    // opened for reading, on which every write fails as it would have
    // (EBADF).
    Start start;
    start.stdout_closed = ::fcntl(1, F_GETFD) < 0 && errno == EBADF;
    if (start.stdout_closed)
        stdout_to_null(O_RDONLY);
    // A file size limit fails our writes instead of killing us halfway, and
    // the other closed standard descriptors are filled before any file is
    // opened.  SIGPIPE is ignored from here on: whether the parent ignored
    // it already decides what the commands other than extract do below.
    struct sigaction pipe_at_start {};
    start.pipe_ignored =
        ::sigaction(SIGPIPE, nullptr, &pipe_at_start) == 0 && pipe_at_start.sa_handler == SIG_IGN;
    (void)Platform_Start();
    return start;
}

// What `qelpak --help` says around the commands.
void describe(CLI::App &app)
{
    app.set_version_flag("--version", "qelpak " QELPAK_VERSION);
    app.require_subcommand(1);
    app.get_formatter()->column_width(24);
    app.footer("Examples:\n"
               "  qelpak create hello.run examples/hello   make hello.run from a folder\n"
               "  ./hello.run                              extract it: makes hello/\n"
               "  qelpak list hello.run                    what it holds\n"
               "  qelpak verify hello.run                  would running it succeed?\n"
               "  qelpak extract -C out hello.run          extract without running it\n"
               "  qelpak attach setup.run payload.qpk      put the stub before a raw archive\n"
               "  qelpak create --target dos HELLO.EXE examples/hello\n"
               "                                           a DOS program (8.3 names)\n"
               "\n"
               "Run 'qelpak COMMAND --help' for a command's options.  Errors go to stderr\n"
               "as 'qelpak: ...'.  Exit status: 0 success, 1 failure, 2 usage error.\n"
               "The manual page is qelpak(1).");
}

// `qelpak create`, its options into `create`.
CLI::App *add_create(CLI::App &app, qelpak::tool::CreateOptions &create)
{
    CLI::App *create_cmd = app.add_subcommand("create", "Make a self-extracting file from a folder of files");
    add_argument(create_cmd, "OUTPUT", create.output, "The self-extracting file to write", "the output name");
    add_argument(create_cmd, "FOLDER", create.folder, "The folder whose files it holds", "the folder name");
    create_cmd->add_option("--name", create.name,
                           "The directory it creates (default: FOLDER's base name)")
        ->type_name("NAME");
    create_cmd->add_flag("-f,--force", create.force, "Replace OUTPUT if it exists");
    create_cmd->add_flag("-q,--quiet", create.quiet, "Show no progress bar");
    create_cmd->add_option("--run", create.run,
                           "A file of FOLDER (a path relative to it) to run once extracted")
        ->type_name("FILE");
    create_cmd->add_flag("--dereference", create.dereference,
                         "Store what symbolic links point to in place of the links");
    create_cmd->add_option("--exclude", create.exclude,
                           "Leave out what matches PATTERN (a shell pattern on the path below FOLDER "
                           "or on a name); repeatable")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    create_cmd->add_flag("--exclude-vcs", create.exclude_vcs,
                         "Leave out version control files (.git, .svn, .hg, CVS, ...)");
    create_cmd->add_flag("--check-first", create.check_first,
                         "Have the run check every content before it makes anything");
    create_cmd->add_option("--mtime", create.mtime,
                           "Store TIME for every entry: @SECONDS since 1970, or 2026-12-25[T10:00:00Z]")
        ->type_name("TIME");
    add_stub_options(create_cmd, create.stub, create.target);
    const CLI::Validator level(
        [](const std::string &value) {
            if (!qelpak::tool::compression_named(value))
                return "invalid argument '" + value + "' for '--compression' (" +
                       qelpak::tool::compression_names() + ")";
            return std::string();
        },
        "");
    create_cmd
        ->add_option_function<std::string>(
            "--compression",
            [&create](const std::string &value) { create.compression = qelpak::tool::compression_named(value); },
            "How hard to compress: none, fast, default (when not given) or best")
        ->type_name("LEVEL")
        ->check(level);
    create_cmd->footer(
        "Each regular file of FOLDER and its subfolders is stored as\n"
        "NAME\\SUB\\FILE, in byte order of the stored names, so the same tree gives\n"
        "the same bytes.  Permission bits, modification times, a CRC-32C of each\n"
        "content and the empty directories go in the entry table, which the run\n"
        "checks.  OUTPUT appears only when complete.  A progress bar shows on a\n"
        "terminal for large folders.\n"
        "\n"
        "A symbolic link is stored as a link where following it stays inside the\n"
        "directory the run makes (its target may start with '..' only as far up as\n"
        "the link lies deep); any other is refused, by name, unless --exclude leaves\n"
        "it out or --dereference stores what it points to.  A file of several\n"
        "names is stored once, each later name as a hard link to the first.  Where\n"
        "SOURCE_DATE_EPOCH is set, no stored time is later than it.\n"
        "\n"
        "The contents are compressed (zstd; deflate for Windows) in independent\n"
        "blocks, on every core, behind an extractor that decodes them, wherever\n"
        "that makes the whole file smaller; otherwise, and always for --target\n"
        "dos, they are stored as they are, behind the smaller extractor.  fast\n"
        "compresses quickly, best smallest and slowest; none stores the contents\n"
        "as earlier qelpak versions did.  With --stub, only where that extractor\n"
        "decodes blocks.\n"
        "\n"
        "For --target dos, names are stored in upper case, every component must\n"
        "be an 8.3 name and every path at most 64 bytes; create names every one\n"
        "that is not.  For --target windows, names keep their case, but none may\n"
        "hold <>:\"|?*, end in a dot or a space or be a device name, and no two\n"
        "may differ only in case.\n"
        "\n"
        "With --run FILE, the file runs FILE after a successful extraction, from\n"
        "inside the new directory, with the arguments given after '--', and exits\n"
        "with its status.  FILE must have an execute bit; Linux only (x86-64,\n"
        "arm64, i386 and armhf).\n"
        "\n"
        "Whoever receives OUTPUT needs nothing else to use it:\n"
        "  ./OUTPUT               extract (and run the setup program, if any)\n"
        "  ./OUTPUT --list        what it holds, extracting nothing\n"
        "  ./OUTPUT --check       check every content against its checksum\n"
        "  ./OUTPUT --target DIR  extract into DIR, made where missing\n"
        "  ./OUTPUT --quiet       failures only, on stderr\n"
        "  ./OUTPUT --noexec      extract without running the setup program\n"
        "  ./OUTPUT -- ARGS       pass ARGS to the setup program\n"
        "\n"
        "Examples:\n"
        "  qelpak create hello.run examples/hello\n"
        "  qelpak create --name demo -f demo.run ./site\n"
        "  qelpak create --target dos HELLO.EXE examples/hello\n"
        "  qelpak create --run install.sh setup.run ./app\n"
        "  qelpak create --compression=best small.run ./app\n"
        "  qelpak create --exclude-vcs --exclude '*.o' app.run ./app\n");
    return create_cmd;
}

// `qelpak attach`, its options into `attach`.
CLI::App *add_attach(CLI::App &app, qelpak::tool::AttachOptions &attach)
{
    CLI::App *attach_cmd =
        app.add_subcommand("attach", "Put the extractor in front of a raw archive from another tool");
    add_argument(attach_cmd, "OUTPUT", attach.output, "The self-extracting file to write", "the output name");
    add_argument(attach_cmd, "ARCHIVE", attach.archive, "The raw archive", "the archive name");
    attach_cmd->add_flag("-f,--force", attach.force,
                         "Replace OUTPUT if it exists, and attach a faulty archive anyway");
    add_stub_options(attach_cmd, attach.stub, attach.target);
    attach_cmd->footer("The archive is checked first; one that would not extract cleanly is\n"
                       "refused unless --force is given.  It is attached as it is, stored,\n"
                       "behind the extractor that decodes nothing: attach compresses nothing.\n"
                       "\n"
                       "Example:\n"
                       "  qelpak attach setup.run payload.qpk\n");
    return attach_cmd;
}

// `qelpak list`, its options into `list`.
CLI::App *add_list(CLI::App &app, qelpak::tool::ListOptions &list)
{
    CLI::App *list_cmd = app.add_subcommand("list", "Show what a self-extracting file holds");
    add_argument(list_cmd, "FILE", list.file, "The self-extracting file", "the file name");
    list_cmd->add_flag("--json", list.json, "Print one JSON document, for scripts");
    list_cmd->add_flag("-l,--long", list.long_format,
                       "Show each entry's permissions too, and the empty directories");
    list_cmd->footer("Prints the directory it makes, then each entry's size and name in\n"
                     "archive order.  The file is read, never run.  With -l, each line starts\n"
                     "with the permissions the entry table gives the file ('?' where it gives\n"
                     "none: the system's default applies).  With --json, one document in\n"
                     "which every name is also given as its exact bytes in hex (see JSON\n"
                     "OUTPUT in qelpak(1)).\n"
                     "\n"
                     "Examples:\n"
                     "  qelpak list setup.run\n"
                     "  qelpak list -l setup.run\n"
                     "  qelpak list --json setup.run | jq '.entries[].name'\n");
    return list_cmd;
}

// `qelpak verify`, its options into `verify`.
CLI::App *add_verify(CLI::App &app, qelpak::tool::InspectOptions &verify)
{
    CLI::App *verify_cmd =
        app.add_subcommand("verify", "Check that running a self-extracting file would succeed");
    add_argument(verify_cmd, "FILE", verify.file, "The self-extracting file", "the file name");
    verify_cmd->add_flag("--json", verify.json, "Print one JSON document, for scripts");
    verify_cmd->footer("Checks what running FILE in an empty directory would meet, without\n"
                       "running it or touching the disk, and lists every problem with the\n"
                       "entry's index, name and byte offset.  Exit 0 only when it would succeed,\n"
                       "which it can tell only for a stub that qelpak made.  With --json, one\n"
                       "document with each problem's kind (see JSON OUTPUT in qelpak(1)).\n"
                       "\n"
                       "Examples:\n"
                       "  qelpak verify setup.run && ./setup.run\n"
                       "  qelpak verify --json setup.run | jq -r '.problems[].kind'\n");
    return verify_cmd;
}

// `qelpak extract`, its options into `extract`.
CLI::App *add_extract(CLI::App &app, qelpak::tool::ExtractOptions &extract)
{
    CLI::App *extract_cmd =
        app.add_subcommand("extract", "Extract a self-extracting file without running it");
    add_argument(extract_cmd, "FILE", extract.file, "The self-extracting file", "the file name");
    extract_cmd->add_option("-C,--directory", extract.directory,
                            "Extract into DIR instead of the current directory")
        ->type_name("DIR");
    extract_cmd->add_flag("-q,--quiet", extract.quiet, "Show no progress bar");
    extract_cmd->add_flag("--update", extract.update,
                          "Write into an existing directory of the archive's name, as the file's --update does");
    extract_cmd->footer("Gives the same messages on stdout, the same files and the same exit\n"
                        "status as running FILE would.  A progress bar shows on stderr when it\n"
                        "is a terminal and the content is large.  With --update, directories\n"
                        "that exist already are taken when they belong to you and nobody else\n"
                        "may write them, and each stored file replaces the one of its name.\n"
                        "\n"
                        "Examples:\n"
                        "  qelpak extract setup.run\n"
                        "  qelpak extract -q -C /tmp/unpacked setup.run\n"
                        "  qelpak extract --update setup.run\n");
    return extract_cmd;
}

// `qelpak info`, its options into `info`.
CLI::App *add_info(CLI::App &app, qelpak::tool::InspectOptions &info)
{
    CLI::App *info_cmd = app.add_subcommand("info", "Show how a self-extracting file is put together");
    add_argument(info_cmd, "FILE", info.file, "The self-extracting file", "the file name");
    info_cmd->add_flag("--json", info.json, "Print one JSON document, for scripts");
    info_cmd->footer("Shows the stub's system (from its header), size and whether qelpak made\n"
                     "it, data_offset, and the archive's size and entry count.  With --json, the\n"
                     "same as one document (see JSON OUTPUT in qelpak(1)).\n"
                     "\n"
                     "Examples:\n"
                     "  qelpak info setup.run\n"
                     "  qelpak info --json setup.run | jq .data_offset\n");
    return info_cmd;
}

// Every command's options, and the command the parser chose.
struct Commands {
    qelpak::tool::CreateOptions create;
    qelpak::tool::AttachOptions attach;
    qelpak::tool::ListOptions list;
    qelpak::tool::InspectOptions verify;
    qelpak::tool::ExtractOptions extract;
    qelpak::tool::InspectOptions info;
    CLI::App *create_cmd;
    CLI::App *attach_cmd;
    CLI::App *list_cmd;
    CLI::App *verify_cmd;
    CLI::App *extract_cmd;
    CLI::App *info_cmd;

    explicit Commands(CLI::App &app)
        : create_cmd(add_create(app, create)), attach_cmd(add_attach(app, attach)),
          list_cmd(add_list(app, list)), verify_cmd(add_verify(app, verify)),
          extract_cmd(add_extract(app, extract)), info_cmd(add_info(app, info))
    {
    }
    // The parser writes into the options where they are.
    Commands(const Commands &) = delete;
    Commands &operator=(const Commands &) = delete;
};

// Runs the command the parser chose; returns its exit status.
int run_chosen(const Commands &commands, const Start &start)
{
    using namespace qelpak::tool;
    // Only extract, which runs the walk, goes on when its reader has
    // gone; the others end quietly then, as other tools do (`| head`),
    // unless the parent ignored SIGPIPE: then a write fails instead.
    if (!*commands.extract_cmd && !start.pipe_ignored)
        std::signal(SIGPIPE, SIG_DFL);
    // extract meets a closed stdout as the running file does: on a
    // /dev/null that takes the messages.
    if (*commands.extract_cmd && start.stdout_closed)
        stdout_to_null(O_RDWR);
    if (*commands.create_cmd)
        return run_create(commands.create);
    if (*commands.attach_cmd)
        return run_attach(commands.attach);
    if (*commands.list_cmd)
        return run_list(commands.list);
    if (*commands.verify_cmd)
        return run_verify(commands.verify);
    if (*commands.extract_cmd)
        return run_extract(commands.extract);
    if (*commands.info_cmd)
        return run_info(commands.info);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const Start start = prepare_process();
    CLI::App app{"qelpak " QELPAK_VERSION " - self-extracting archives.\n"
                 "A self-extracting file is one executable: run it and it makes one\n"
                 "directory and writes every stored file into it.",
                 "qelpak"};
    describe(app);
    Commands commands(app);
    std::vector<std::string> arguments = with_empty_values(argc, argv);
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    const int status = run_command(app, static_cast<int>(pointers.size()), pointers.data(),
                                   [&]() { return run_chosen(commands, start); });
    // What the other commands print is their answer, so output that never
    // arrived is a failure.  extract prints the running file's messages,
    // and like the running file its status tells the extraction alone.
    if (!*commands.extract_cmd && !standard_output_written())
        return 1;
    return status;
}
