// qelpak create: a folder of files becomes one self-extracting file.
#include "../format/archive.hpp"
#include "../format/dos_names.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "output_file.hpp"
#include "text.hpp"
#include "progress.hpp"
#include "stub.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace qelpak::tool {

namespace {

struct SourceFile {
    std::string file_name;    // as in the folder
    std::string stored_name;  // NAME\file_name
    fs::path path;
    std::uint64_t size = 0;   // when it was collected
};


// Rules for the names we store, on top of what the extractor itself
// refuses: a control byte would reach the terminal of whoever runs the
// file, and a name of dots only (trailing spaces aside, which some systems
// drop) names the directory itself or its parent there.
bool has_control_byte(std::string_view name)
{
    return std::any_of(name.begin(), name.end(), [](char c) { return Shown_Character(c) != c; });
}

bool is_dots_only(std::string_view name)
{
    return Is_Dots_Only(name.data(), static_cast<unsigned>(name.size()));
}

constexpr const char *control_byte_reason = "holds a control byte (shown as '?')";
constexpr const char *dots_only_reason =
    "is made of dots only, which names the current directory or its parent";

std::optional<std::string> directory_name_problem(const std::string &name)
{
    if (name.empty())
        return "the directory name is empty; give one with --name";
    const std::string unsafe = "unsafe directory name '" + printable(name) + "': ";
    if (is_dots_only(name))
        return unsafe + "it " + dots_only_reason;
    if (name.find_first_of("/\\") != std::string::npos)
        return unsafe + "the extractor makes one directory level, so it holds no '/' or '\\'";
    if (has_control_byte(name))
        return unsafe + "it " + control_byte_reason;
    if (auto why = format::name_problem(name))
        return unsafe + *why;
    return std::nullopt;
}

// Why `file` cannot be stored; nullopt when it can.  Its stored name is
// only judged when the directory name is sound, as it is part of it.
std::optional<std::string> file_problem(const SourceFile &file, const struct stat &st,
                                        bool directory_name_sound)
{
    const std::string where = quoted(file.path);
    if (S_ISDIR(st.st_mode))
        return where + " is a subfolder; the extractor makes only one directory, so the folder "
                       "may hold files only";
    if (!S_ISREG(st.st_mode))
        return where + " is not a regular file (" +
               std::string(kind_of_special_file(st.st_mode)) + ")";
    if (has_control_byte(file.file_name))
        return where + ": the file name " + control_byte_reason;
    if (is_dots_only(file.file_name))
        return where + ": the file name " + dots_only_reason;
    if (file.file_name.find('\\') != std::string::npos)
        return where + ": the file name holds '\\', which the extractor takes for a separator";
    if (directory_name_sound) {
        if (file.stored_name.size() > format::max_name_length)
            return where + ": the stored name '" + printable(file.stored_name) + "' has " +
                   std::to_string(file.stored_name.size()) + " bytes, over the limit of " +
                   std::to_string(format::max_name_length);
        if (auto why = format::name_problem(file.stored_name))
            return where + ": " + *why;
    }
    if (file.size > format::max_content_size)
        return where + " has " + std::to_string(file.size) +
               " bytes, over the format's limit of 4294967295";
    return std::nullopt;
}

// One failure that names every problem, each on a line of its own below
// `heading`.
Failure every_problem(const std::string &heading, const std::vector<std::string> &problems)
{
    std::string message = heading;
    for (const std::string &problem : problems)
        message += "\n  " + problem;
    return Failure(message);
}

// True when `output` would land inside `folder` (at any depth).
bool is_inside(const fs::path &output, const fs::path &folder)
{
    return lies_within(fs::weakly_canonical(fs::absolute(output)), fs::canonical(folder));
}

// Every regular file of `folder`, in byte order of their names.  Whatever
// cannot be stored, the directory name included, is refused in one
// failure that names every problem, so that one run shows them all.
std::vector<SourceFile> collect_files(const fs::path &folder, const std::string &name,
                                      const fs::path &output)
{
    std::vector<SourceFile> files;
    std::vector<std::string> problems;  // the directory's first, then in file order
    const auto directory_problem = directory_name_problem(name);
    std::vector<std::pair<std::string, std::string>> file_problems;  // file name, problem
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw Failure("cannot read folder " + quoted(folder) + ": " + ec.message());
    for (const fs::directory_entry &entry : it) {
        const fs::path &path = entry.path();
        SourceFile file{path.filename().string(), "", path};
        file.stored_name = name + "\\" + file.file_name;
        // One stat gives both the kind and the size: with many small files
        // the calls per file are much of the cost.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const std::string why = system_error_text("cannot examine " + quoted(path));
            file_problems.emplace_back(file.file_name,
                                       fs::is_symlink(fs::symlink_status(path, ec))
                                           ? quoted(path) + " is not a regular file (a broken "
                                                           "symbolic link)"
                                           : why);
            continue;
        }
        file.size = static_cast<std::uint64_t>(st.st_size);
        if (auto why = file_problem(file, st, !directory_problem)) {
            file_problems.emplace_back(file.file_name, std::move(*why));
            continue;
        }
        files.push_back(std::move(file));
    }
    // Byte order of names: the same folder gives the same file every time.
    std::sort(files.begin(), files.end(),
              [](const SourceFile &a, const SourceFile &b) { return a.file_name < b.file_name; });
    std::sort(file_problems.begin(), file_problems.end());
    if (directory_problem)
        problems.push_back(*directory_problem);
    for (auto &[file_name, problem] : file_problems)
        problems.push_back(std::move(problem));
    if (problems.size() == 1)
        throw Failure(problems.front());
    if (!problems.empty())
        throw every_problem("cannot create " + quoted(output) + ", for " +
                                std::to_string(problems.size()) + " reasons:",
                            problems);
    return files;
}

// DOS keeps 8.3 names, upper case, and would cut a longer name short and
// let two files meet in one: every name is stored upper-cased, in byte
// order of the stored names, and every name that does not fit, or that
// meets another, is refused, all of them named at once.
void make_dos_names(std::string &name, std::vector<SourceFile> &files)
{
    std::vector<std::string> problems;
    if (auto why = format::dos_name_problem(name))
        problems.push_back("the directory name '" + printable(name) + "': " + *why);
    name = format::dos_upper_case(name);
    std::map<std::string, const SourceFile *> stored;
    for (SourceFile &file : files) {
        if (auto why = format::dos_name_problem(file.file_name))
            problems.push_back(quoted(file.path) + ": " + *why);
        file.stored_name = name + "\\" + format::dos_upper_case(file.file_name);
        auto [it, fresh] = stored.emplace(file.stored_name, &file);
        if (!fresh)
            problems.push_back(quoted(it->second->path) + " and " + quoted(file.path) +
                               " would both be stored as '" + printable(file.stored_name) + "'");
    }
    if (problems.empty()) {
        // Byte order of the names as stored, as DOS lists them.
        std::sort(files.begin(), files.end(), [](const SourceFile &a, const SourceFile &b) {
            return a.stored_name < b.stored_name;
        });
        return;
    }
    throw every_problem("these names do not fit DOS, which keeps only 8.3 names in upper case:",
                        problems);
}

// The entry number (1 for the first) of the setup program `run`, a path
// relative to `folder` naming one of the stored `files`, which must have an
// execute bit: the extractor starts it as a program.
std::uint32_t setup_program_entry(const std::string &run, Target target, const fs::path &folder,
                                  const std::string &name, const std::vector<SourceFile> &files)
{
    const std::string shown = "--run " + quoted(fs::path(run));
    if (target != Target::linux_elf)
        throw Failure(shown + ": the setup program is run on Linux only; the DOS extractor "
                              "runs none");
    const fs::path relative = fs::path(run).lexically_normal();
    if (run.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..")
        throw Failure(shown + ": give a stored file as a path relative to the folder " +
                      quoted(folder));
    std::string stored = name;
    for (const fs::path &part : relative)
        stored += "\\" + part.string();
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (files[k].stored_name != stored)
            continue;
        struct stat st {};
        if (::stat(files[k].path.c_str(), &st) != 0)
            throw Failure(system_error_text("cannot examine " + quoted(files[k].path)));
        if ((st.st_mode & 0111) == 0)
            throw Failure(shown + ": " + quoted(files[k].path) +
                          " has no execute bit, so it could not be run (chmod +x it)");
        return static_cast<std::uint32_t>(k + 1);
    }
    throw Failure(shown + ": no such file is stored from " + quoted(folder));
}

}  // namespace

void check_output_target(const fs::path &output, bool force)
{
    if (auto why = never_replaced(output))
        throw Failure(*why);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)) && !force)
        throw Failure(quoted(output) + " exists; use --force to replace it");
}

int run_create(const CreateOptions &options)
{
    std::error_code ec;
    if (!fs::is_directory(options.folder, ec))
        throw Failure(quoted(options.folder) + " is not a folder");

    std::string name;
    if (options.name) {
        name = *options.name;
    } else {
        // "dir/" means dir: lexically_normal keeps the trailing separator as
        // an empty last element.
        fs::path normal = fs::absolute(options.folder).lexically_normal();
        if (!normal.has_filename())
            normal = normal.parent_path();
        name = normal.filename().string();
    }
    check_output_target(options.output, options.force);
    if (is_inside(options.output, options.folder))
        throw Failure(quoted(options.output) + " lies inside the folder " + quoted(options.folder) +
                      " it is made from");

    Stub stub = load_stub(options.target, options.stub);
    std::vector<SourceFile> files = collect_files(options.folder, name, options.output);
    if (stub.target == Target::dos_mz)
        make_dos_names(name, files);
    std::optional<std::uint64_t> align_at;
    if (!files.empty())
        align_at = alignment_target(stub.target,
                                    name.size() + 1 + files.front().stored_name.size() + 1 +
                                        QELPAK_SIZE_FIELD,
                                    files.front().size);
    std::optional<std::uint32_t> setup_entry;
    if (options.run)
        setup_entry = setup_program_entry(*options.run, stub.target, options.folder, name, files);
    std::vector<char> image = stub_for_archive(std::move(stub), align_at);
    if (setup_entry) {
        const std::size_t field = format::data_offset_field(image);
        if (!format::has_extension(image, field))
            throw Failure("--run needs an extractor that runs a setup program; this stub is of an "
                          "older qelpak");
        format::patch_extension_slot(image, field, QELPAK_EXTENSION_SETUP_AT, *setup_entry);
    }

    std::uint64_t total = 0;
    for (const SourceFile &file : files)
        total += file.size;
    Progress progress(total, Progress::wanted(options.quiet));

    OutputFile out(options.output, true, options.force);
    if (progress.enabled())
        out.on_copied([&progress](std::uint64_t bytes) { progress.advance(bytes); });
    out.write(image);
    out.write(format::encode_name(name));
    for (const SourceFile &file : files) {
        // Opened without waiting, and judged by what was opened: the name
        // may lead elsewhere now (a link swapped for a FIFO) than when it
        // was collected.
        const InputFile source(file.path);
        const std::uint64_t size = source.size();
        if (size > format::max_content_size)
            throw Failure(source.shown() + " has grown over the format's limit of 4294967295");
        out.write(format::encode_name(file.stored_name));
        out.write(format::encode_size(static_cast<std::uint32_t>(size)));
        out.copy_from(source.fd(), source.shown(), size);
    }
    out.commit();
    progress.finish();
    return 0;
}

}  // namespace qelpak::tool
