// qelpak create: a folder of files becomes one self-extracting file.
#include "../format/archive.hpp"
#include "../format/dos_names.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "text.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "stub.hpp"

#include <algorithm>
#include <map>
#include <fcntl.h>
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

void check_directory_name(const std::string &name)
{
    if (name.empty())
        throw Failure("the directory name is empty; give one with --name");
    if (name == "." || name == "..")
        throw Failure("unsafe directory name '" + name + "': it must name a new directory");
    if (name.find_first_of("/\\") != std::string::npos)
        throw Failure("unsafe directory name '" + name +
                      "': the extractor makes one directory level, so it holds no '/' or '\\'");
    if (auto why = format::name_problem(name))
        throw Failure("unsafe directory name '" + name + "': " + *why);
}

// True when `output` would land inside `folder` (at any depth).
bool is_inside(const fs::path &output, const fs::path &folder)
{
    const fs::path target = fs::weakly_canonical(fs::absolute(output));
    const fs::path base = fs::canonical(folder);
    auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    return mismatch.first == base.end();
}

std::vector<SourceFile> collect_files(const fs::path &folder, const std::string &name)
{
    std::vector<SourceFile> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw Failure("cannot read folder " + quoted(folder) + ": " + ec.message());
    for (const fs::directory_entry &entry : it) {
        const fs::path &path = entry.path();
        const std::string file_name = path.filename().string();
        // One stat gives both the kind and the size: with many small files
        // the calls per file are much of the cost.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const std::string why = system_error_text("cannot examine " + quoted(path));
            if (!fs::is_symlink(fs::symlink_status(path, ec)))
                throw Failure(why);
            throw Failure(quoted(path) + " is not a regular file (a broken symbolic link)");
        }
        if (S_ISDIR(st.st_mode))
            throw Failure(quoted(path) +
                          " is a subfolder; the extractor makes only one directory, so the "
                          "folder may hold files only");
        if (!S_ISREG(st.st_mode))
            throw Failure(quoted(path) + " is not a regular file (a special file)");
        if (file_name.find('\\') != std::string::npos)
            throw Failure(quoted(path) +
                          ": the file name holds '\\', which the extractor takes for a separator");
        SourceFile file{file_name, name + "\\" + file_name, path};
        if (file.stored_name.size() > format::max_name_length)
            throw Failure(quoted(path) + ": the stored name '" + file.stored_name + "' has " +
                          std::to_string(file.stored_name.size()) + " bytes, over the limit of " +
                          std::to_string(format::max_name_length));
        if (auto why = format::name_problem(file.stored_name))
            throw Failure(quoted(path) + ": " + *why);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > format::max_content_size)
            throw Failure(quoted(path) + " has " + std::to_string(size) +
                          " bytes, over the format's limit of 4294967295");
        file.size = size;
        files.push_back(std::move(file));
    }
    // Byte order of names: the same folder gives the same file every time.
    std::sort(files.begin(), files.end(),
              [](const SourceFile &a, const SourceFile &b) { return a.file_name < b.file_name; });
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
        problems.push_back("the directory name '" + name + "': " + *why);
    name = format::dos_upper_case(name);
    std::map<std::string, const SourceFile *> stored;
    for (SourceFile &file : files) {
        if (auto why = format::dos_name_problem(file.file_name))
            problems.push_back(quoted(file.path) + ": " + *why);
        file.stored_name = name + "\\" + format::dos_upper_case(file.file_name);
        auto [it, fresh] = stored.emplace(file.stored_name, &file);
        if (!fresh)
            problems.push_back(quoted(it->second->path) + " and " + quoted(file.path) +
                               " would both be stored as '" + file.stored_name + "'");
    }
    if (problems.empty()) {
        // Byte order of the names as stored, as DOS lists them.
        std::sort(files.begin(), files.end(), [](const SourceFile &a, const SourceFile &b) {
            return a.stored_name < b.stored_name;
        });
        return;
    }
    std::string message = "these names do not fit DOS, which keeps only 8.3 names in upper case:";
    for (const std::string &problem : problems)
        message += "\n  " + printable(problem);
    throw Failure(message);
}

class Descriptor {
  public:
    explicit Descriptor(const fs::path &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw Failure(system_error_text("cannot open " + quoted(path)));
    }
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

void check_output_target(const fs::path &output, bool force)
{
    std::error_code ec;
    const auto status = fs::symlink_status(output, ec);
    if (fs::is_directory(status))
        throw Failure(quoted(output) + " is a directory");
    // The output is renamed into place, which would replace a device or a
    // FIFO itself (as root, /dev/null) instead of writing to it.
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status))
        throw Failure(quoted(output) + " is not a regular file; it is never replaced");
    if (fs::exists(status) && !force)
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
    check_directory_name(name);
    check_output_target(options.output, options.force);
    if (is_inside(options.output, options.folder))
        throw Failure(quoted(options.output) + " lies inside the folder " + quoted(options.folder) +
                      " it is made from");

    Stub stub = load_stub(options.target, options.stub);
    std::vector<SourceFile> files = collect_files(options.folder, name);
    if (stub.target == Target::dos_mz)
        make_dos_names(name, files);
    std::optional<std::uint64_t> align_at;
    if (!files.empty())
        align_at = alignment_target(stub.target,
                                    name.size() + 1 + files.front().stored_name.size() + 1 +
                                        QELPAK_SIZE_FIELD,
                                    files.front().size);
    const std::vector<char> image = stub_for_archive(std::move(stub), align_at);

    std::uint64_t total = 0;
    for (const SourceFile &file : files)
        total += file.size;
    Progress progress(total, Progress::wanted(options.quiet));

    OutputFile out(options.output, true);
    if (progress.enabled())
        out.on_copied([&progress](std::uint64_t bytes) { progress.advance(bytes); });
    out.write(image);
    out.write(format::encode_name(name));
    for (const SourceFile &file : files) {
        Descriptor source(file.path);
        struct stat st {};
        if (::fstat(source.get(), &st) != 0)
            throw Failure(system_error_text("cannot examine " + quoted(file.path)));
        if (!S_ISREG(st.st_mode))
            throw Failure(quoted(file.path) + " is no longer a regular file");
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > format::max_content_size)
            throw Failure(quoted(file.path) + " has grown over the format's limit of 4294967295");
        out.write(format::encode_name(file.stored_name));
        out.write(format::encode_size(static_cast<std::uint32_t>(size)));
        out.copy_from(source.get(), quoted(file.path), size);
    }
    out.commit();
    progress.finish();
    return 0;
}

}  // namespace qelpak::tool
