// qelpak create: a folder of files becomes one self-extracting file.
#include "../format/archive.hpp"
#include "../format/dos_names.hpp"
#include "../format/windows_names.hpp"
#include "../format/block_writer.hpp"
#include "../format/checksum.h"
#include "commands.hpp"
#include "compression.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "output_file.hpp"
#include "text.hpp"
#include "progress.hpp"
#include "stub.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <fnmatch.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace qelpak::tool {

namespace {

// What an entry is: the content of a regular file, a second name of an
// earlier entry's file, or a symbolic link, whose content is its target.
enum class Kind { file, hard_link, symbolic_link };

struct SourceFile {
    std::string relative;     // its path below the folder, '/'-separated
    std::string stored_name;  // NAME\sub\file
    fs::path path;
    std::uint64_t size = 0;   // when it was collected; a link's text's
    std::uint16_t mode = 0;   // its permission bits
    Kind kind = Kind::file;
    // A symbolic link's target; a hard link's first name, as stored.
    std::string text = {};
    std::uint32_t link = QELPAK_LINK_NONE;  // the row's link column
    Entry_Time time{};
    // The file it is, where it has more names than one: a later name of
    // it becomes a hard link.
    dev_t device = 0;
    ino_t inode = 0;
    bool shared = false;
};

// A subfolder of the folder.  The extractor makes the directories on each
// entry's path, so only a leaf that holds nothing needs telling about: it
// is listed in the entry table.
struct SourceDirectory {
    std::string relative;
    std::string stored_name;
    fs::path path;
    bool empty = false;  // no file and no subfolder in it
    Entry_Time time{};
};

struct SourceTree {
    // In byte order of the stored names, symbolic links after the rest.
    std::vector<SourceFile> files;
    std::vector<SourceDirectory> directories;  // every subfolder, in byte order
    Entry_Time time{};                         // the folder's own
    std::uint64_t excluded = 0;                // entries --exclude left out
    bool has_links() const
    {
        return std::any_of(files.begin(), files.end(), [](const SourceFile &f) { return f.kind != Kind::file; });
    }
    bool has_big() const
    {
        return std::any_of(files.begin(), files.end(),
                           [](const SourceFile &f) { return f.size > format::max_content_size; });
    }
};

Entry_Time time_of(const struct stat &st)
{
    return Entry_Time{static_cast<long long>(st.st_mtim.tv_sec), static_cast<dword>(st.st_mtim.tv_nsec)};
}

// What the walk of the folder is told.
struct WalkRules {
    bool dereference = false;
    unsigned name_rules = 0;  // of the system the file runs on
    bool links = true;        // its hosts make symbolic links (not DOS)
    std::vector<std::string> excluded;  // patterns
};

// The names --exclude-vcs leaves out: version control systems' own.
const std::vector<std::string> &vcs_names()
{
    static const std::vector<std::string> names = {
        ".git", ".gitignore", ".gitattributes", ".gitmodules", ".svn", ".hg", ".hgignore", ".bzr",
        ".bzrignore", "CVS", "_darcs", "RCS", "SCCS", ".arch-ids", "{arch}"};
    return names;
}

// Rules for the names we store, on top of what the extractor itself
// refuses: a control byte would reach the terminal of whoever runs the
// file, and a name of dots and spaces only (DOS drops the spaces) names
// the directory itself or a parent there.
bool has_control_byte(std::string_view name)
{
    return std::any_of(name.begin(), name.end(), [](char c) { return Shown_Character(c) != c; });
}

bool is_dots_and_spaces(std::string_view name)
{
    return Is_Dots_And_Spaces(name.data(), static_cast<unsigned>(name.size()));
}

constexpr const char *control_byte_reason = "holds a control byte (shown as '?')";
constexpr const char *dots_and_spaces_reason =
    "is made of dots and spaces only, which names the current directory or a parent";

std::optional<std::string> directory_record_problem(const std::string &name)
{
    if (name.empty())
        return "the directory name is empty; give one with --name";
    const std::string unsafe = "unsafe directory name '" + printable(name) + "': ";
    Name_Rule rule = Is_Unsafe_Directory_Name(name.c_str(), 0);
    // A control byte is told before a drive: past its letter the name is
    // anchored no more, and judged for one.
    if (rule == NAME_DRIVE && Is_Unsafe_Path(name.c_str() + 1) == NAME_CONTROL)
        rule = NAME_CONTROL;
    switch (rule) {
    case NAME_DOTS:
        return unsafe + "it " + dots_and_spaces_reason;
    case NAME_SEPARATOR:
        return unsafe + "the extractor makes one directory level, so it holds no '/' or '\\'";
    case NAME_CONTROL:
        return unsafe + "it " + control_byte_reason;
    default:
        break;
    }
    if (auto why = format::name_problem(name))
        return unsafe + *why;
    return std::nullopt;
}

// Why a component of a path below the folder cannot be stored, as the
// rest of a message about `where`; `what` is "file" or "folder".
std::optional<std::string> component_problem(const std::string &where, std::string_view component,
                                             std::string_view what)
{
    const std::string the_name = where + ": the " + std::string(what) + " name ";
    if (has_control_byte(component))
        return the_name + control_byte_reason;
    if (is_dots_and_spaces(component))
        return the_name + dots_and_spaces_reason;
    if (component.find('\\') != std::string::npos)
        return the_name + "holds '\\', which the extractor takes for a separator";
    return std::nullopt;
}

// Why a stored name cannot be stored; judged only when the directory name
// is sound, as it is part of it.
std::optional<std::string> stored_name_problem(const std::string &where,
                                               const std::string &stored_name)
{
    if (stored_name.size() > format::max_name_length)
        return where + ": the stored name '" + printable(stored_name) + "' has " +
               std::to_string(stored_name.size()) + " bytes, over the limit of " +
               std::to_string(format::max_name_length);
    if (auto why = format::name_problem(stored_name))
        return where + ": " + *why;
    return std::nullopt;
}

// Why `file` cannot be stored; nullopt when it can.
std::optional<std::string> file_problem(const SourceFile &file, const struct stat &st,
                                        std::string_view file_name, bool directory_name_sound)
{
    const std::string where = quoted(file.path);
    if (!S_ISREG(st.st_mode))
        return where + " is not a regular file (" +
               std::string(kind_of_special_file(st.st_mode)) + ")";
    if (auto why = component_problem(where, file_name, "file"))
        return why;
    if (directory_name_sound)
        if (auto why = stored_name_problem(where, file.stored_name))
            return why;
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

// What a walk of the folder found that cannot be stored: the path below
// the folder it concerns (for the order of the messages), and the message.
using Problems = std::vector<std::pair<std::string, std::string>>;

// The problems' messages in the order of the paths they concern.
std::vector<std::string> messages_in_order(Problems problems)
{
    std::sort(problems.begin(), problems.end());
    std::vector<std::string> messages;
    for (auto &[relative, message] : problems)
        messages.push_back(std::move(message));
    return messages;
}

// One failure naming every problem, or none when there are none.
void refuse_problems(Problems problems, const std::string &heading_for_many)
{
    if (problems.empty())
        return;
    std::vector<std::string> messages = messages_in_order(std::move(problems));
    if (messages.size() == 1)
        throw Failure(messages.front());
    throw every_problem(heading_for_many + ", for " + std::to_string(messages.size()) +
                            " reasons:",
                        messages);
}

// The last component of a path below the folder ('/'-separated).
std::string last_component(const std::string &relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

class Collector {
  public:
    Collector(const std::string &name, bool directory_name_sound, const WalkRules &rules, SourceTree &tree,
              Problems &problems)
        : name_(name), sound_(directory_name_sound), rules_(rules), tree_(tree), problems_(problems)
    {
    }

    // The folder at `path`, `relative` below the top ("" for the top
    // itself).  Returns whether it holds anything that is stored.
    bool walk(const fs::path &path, const std::string &relative)
    {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            const std::string why = "cannot read folder " + quoted(path) + ": " + ec.message();
            if (relative.empty())
                throw Failure(why);
            problems_.emplace_back(relative, why);
            return true;  // not empty as far as we know
        }
        bool holds_anything = false;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path &entry = it->path();
            const std::string component = entry.filename().string();
            const std::string below = relative.empty() ? component : relative + "/" + component;
            if (excluded(below, component)) {
                ++tree_.excluded;
                continue;
            }
            holds_anything = true;
            add(entry, component, below);
        }
        if (ec)
            problems_.emplace_back(relative, "cannot read folder " + quoted(path) + ": " +
                                                 ec.message());
        return holds_anything;
    }

  private:
    std::string stored(const std::string &relative) const
    {
        std::string name = name_ + "\\" + relative;
        std::replace(name.begin() + static_cast<std::ptrdiff_t>(name_.size()), name.end(), '/',
                     '\\');
        return name;
    }

    // As tar's --exclude: a pattern matches the path below the folder or
    // the entry's own name; an excluded folder is not walked.
    bool excluded(const std::string &relative, const std::string &component) const
    {
        for (const std::string &pattern : rules_.excluded)
            if (::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0 ||
                ::fnmatch(pattern.c_str(), component.c_str(), 0) == 0)
                return true;
        return false;
    }

    void add(const fs::path &path, const std::string &component, const std::string &relative)
    {
        // One stat gives the kind, size and time: with many small files
        // the calls per file are much of the cost.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            problems_.emplace_back(relative, system_error_text("cannot examine " + quoted(path)));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!rules_.dereference) {
                add_link(path, component, relative, st);
                return;
            }
            if (::stat(path.c_str(), &st) != 0) {
                problems_.emplace_back(relative, quoted(path) + " is not a regular file (a broken symbolic "
                                                                "link)");
                return;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            add_directory(path, component, relative, st);
            return;
        }
        SourceFile file{relative, stored(relative), path};
        file.size = static_cast<std::uint64_t>(st.st_size);
        file.mode = static_cast<std::uint16_t>(st.st_mode & QELPAK_MODE_BITS);
        file.time = time_of(st);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.shared = S_ISREG(st.st_mode) && st.st_nlink > 1;
        if (auto why = file_problem(file, st, component, sound_)) {
            problems_.emplace_back(relative, std::move(*why));
            return;
        }
        tree_.files.push_back(std::move(file));
    }

    // A symbolic link is stored as one where following it stays inside
    // the directory the run makes (the link rule); any other is refused,
    // with what to do about it.
    void add_link(const fs::path &path, const std::string &component, const std::string &relative,
                  const struct stat &st)
    {
        const std::string where = quoted(path);
        const std::string remedy = ": leave it out with --exclude or store what it points to with --dereference";
        if (!rules_.links) {
            problems_.emplace_back(relative, where + " is a symbolic link, which DOS cannot make" + remedy);
            return;
        }
        std::string target(QELPAK_MAX_LINK_LENGTH + 2, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            problems_.emplace_back(relative, system_error_text("cannot read the symbolic link " + quoted(path)));
            return;
        }
        target.resize(static_cast<std::size_t>(length));
        if (auto why = component_problem(quoted(path), component, "link")) {
            problems_.emplace_back(relative, std::move(*why));
            return;
        }
        SourceFile file{relative, stored(relative), path};
        if (sound_)
            if (auto why = stored_name_problem(quoted(path), file.stored_name)) {
                problems_.emplace_back(relative, std::move(*why));
                return;
            }
        if (auto why = link_refusal(file.stored_name, target)) {
            problems_.emplace_back(relative, where + " is a symbolic link " + *why + remedy);
            return;
        }
        file.kind = Kind::symbolic_link;
        file.size = target.size();
        file.mode = QELPAK_MODE_ABSENT;
        file.text = std::move(target);
        file.link = QELPAK_LINK_SYMBOLIC;
        file.time = time_of(st);
        tree_.files.push_back(std::move(file));
    }

    // Why the link `link_name` (as stored) to `target` is not stored, as
    // the rest of "'x' is a symbolic link ..."; nullopt where it is.
    std::optional<std::string> link_refusal(const std::string &link_name, const std::string &target) const
    {
        const std::string shown = "('" + printable(target) + "')";
        switch (Is_Unsafe_Link_Target(link_name.c_str(), target.c_str(), rules_.name_rules)) {
        case NAME_SAFE:
            return std::nullopt;
        case NAME_ABSOLUTE:
        case NAME_DRIVE:
        case NAME_LINK_ABOVE:
            return "that points outside the folder " + shown;
        case NAME_LINK_LATE_PARENT:
            return "whose target " + shown + " has '..' after another component, which could lead outside "
                   "through another link";
        case NAME_LINK_EMPTY:
            return std::string("with an empty target");
        default:
            break;
        }
        if (auto why = format::link_target_problem(link_name, target, rules_.name_rules))
            return "whose target cannot be stored: " + *why;
        return "whose target cannot be stored " + shown;
    }

    void add_directory(const fs::path &path, const std::string &component, const std::string &relative,
                       const struct stat &st)
    {
        const std::string where = quoted(path);
        // Followed with --dereference: a link back up the tree would never end.
        const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
        if (std::find(walking_.begin(), walking_.end(), identity) != walking_.end()) {
            problems_.emplace_back(relative, where + " leads back to a folder that holds it");
            return;
        }
        if (auto why = component_problem(where, component, "folder")) {
            problems_.emplace_back(relative, std::move(*why));
            return;
        }
        SourceDirectory directory{relative, stored(relative), path};
        directory.time = time_of(st);
        // Every name below it would be longer still.
        if (sound_ && directory.stored_name.size() > format::max_name_length) {
            problems_.emplace_back(relative, *stored_name_problem(where, directory.stored_name));
            return;
        }
        const std::size_t at = tree_.directories.size();
        tree_.directories.push_back(std::move(directory));
        walking_.push_back(identity);
        const bool holds_anything = walk(path, relative);
        walking_.pop_back();
        tree_.directories[at].empty = !holds_anything;
        if (!holds_anything && sound_)
            if (auto why = stored_name_problem(where, tree_.directories[at].stored_name))
                problems_.emplace_back(relative, std::move(*why));
    }

  public:
    void walking(const struct stat &top) { walking_.emplace_back(top.st_dev, top.st_ino); }

  private:
    const std::string &name_;
    bool sound_;
    const WalkRules &rules_;
    SourceTree &tree_;
    Problems &problems_;
    std::vector<std::pair<dev_t, ino_t>> walking_;  // the folders being walked, the top's first
};

// In byte order of the stored names: the same tree gives the same file
// every time, and the entries below any one directory follow each other.
// Symbolic links come after every other entry: the run makes them once
// every file and directory is there.
void sort_tree(SourceTree &tree)
{
    std::sort(tree.files.begin(), tree.files.end(), [](const SourceFile &a, const SourceFile &b) {
        const bool a_link = a.kind == Kind::symbolic_link, b_link = b.kind == Kind::symbolic_link;
        return a_link != b_link ? b_link : a.stored_name < b.stored_name;
    });
    std::sort(tree.directories.begin(), tree.directories.end(),
              [](const SourceDirectory &a, const SourceDirectory &b) {
                  return a.stored_name < b.stored_name;
              });
}

// Every regular file of `folder` and its subfolders, followed through
// symbolic links to files, and every subfolder.  Whatever cannot be
// stored, the directory name included, is refused in one failure that
// names every problem, so that one run shows them all.
SourceTree collect_tree(const fs::path &folder, const std::string &name, const fs::path &output,
                        const WalkRules &rules)
{
    SourceTree tree;
    Problems problems;
    const auto directory_problem = directory_record_problem(name);
    if (directory_problem)
        problems.emplace_back("", *directory_problem);  // first: "" sorts before any path
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0)
        throw Failure(system_error_text("cannot examine " + quoted(folder)));
    tree.time = time_of(top);
    Collector collector(name, !directory_problem, rules, tree, problems);
    collector.walking(top);
    collector.walk(folder, "");
    refuse_problems(std::move(problems), "cannot create " + quoted(output));
    sort_tree(tree);
    return tree;
}

// DOS keeps 8.3 names, upper case, and would cut a longer name short and
// let two files meet in one: every name is stored upper-cased, in byte
// order of the stored names, and every name that does not fit, that meets
// another, or whose path from the root directory would be longer than DOS
// takes, is refused, all of them named at once.
void make_dos_names(std::string &name, SourceTree &tree)
{
    Problems problems;
    if (auto why = format::dos_name_problem(name))
        problems.emplace_back("", "the directory name '" + printable(name) + "': " + *why);
    name = format::dos_upper_case(name);
    auto stored = [&name](const std::string &relative) {
        std::string upper = name + "\\" + format::dos_upper_case(relative);
        std::replace(upper.begin(), upper.end(), '/', '\\');
        return upper;
    };
    std::map<std::string, const fs::path *> taken;  // stored name: what it was made from
    auto check = [&](const std::string &relative, const fs::path &path, std::string &stored_name,
                     bool made_at_the_end) {
        if (auto why = format::dos_name_problem(last_component(relative)))
            problems.emplace_back(relative, quoted(path) + ": " + *why);
        stored_name = stored(relative);
        auto [it, fresh] = taken.emplace(stored_name, &path);
        if (!fresh)
            problems.emplace_back(relative, quoted(*it->second) + " and " + quoted(path) +
                                                " would both be stored as '" +
                                                printable(stored_name) + "'");
        // A path's leading directories are shorter than it: the deepest
        // names, the files' and the empty folders', are the ones to count.
        const std::size_t length = 1 + stored_name.size();
        if (made_at_the_end && length > format::dos_path_limit)
            problems.emplace_back(relative, quoted(path) + ": its path from the root directory, '\\" +
                                                printable(stored_name) + "', has " +
                                                std::to_string(length) +
                                                " bytes, over DOS's limit of " +
                                                std::to_string(format::dos_path_limit));
    };
    for (SourceDirectory &directory : tree.directories)
        check(directory.relative, directory.path, directory.stored_name, directory.empty);
    for (SourceFile &file : tree.files)
        check(file.relative, file.path, file.stored_name, true);
    if (!problems.empty())
        throw every_problem(
            "these names do not fit DOS, which keeps only 8.3 names in upper case and paths of "
            "at most 64 bytes:",
            messages_in_order(std::move(problems)));
    // Byte order of the names as stored, as DOS lists them.
    sort_tree(tree);
}

// Windows keeps names as they are given, but ignores their case, refuses
// some characters and device names and drops a trailing dot or space:
// every name the Windows stub would refuse, or that would meet another
// once case is ignored (two files, or a file and a folder), is refused, all
// of them named at once.  The stub judges by the same rules
// (QELPAK_RULES_WINDOWS_HOST).  No component can pass NTFS's 255 UTF-16
// units, which windows_name_problem checks: a stored name has at most 255
// bytes, and UTF-8 takes at least one byte for each UTF-16 unit.
void check_windows_names(const std::string &name, const SourceTree &tree)
{
    Problems problems;
    const auto directory_problem = format::windows_name_problem(name);
    if (directory_problem)
        problems.emplace_back("", "the directory name '" + printable(name) + "': " + *directory_problem);
    // The stored name as Windows compares it: what it was made from.
    std::map<std::string, std::pair<const fs::path *, const std::string *>> taken;
    auto check = [&](const std::string &relative, const fs::path &path, const std::string &stored) {
        if (auto why = format::windows_name_problem(last_component(relative)))
            problems.emplace_back(relative, quoted(path) + ": " + *why);
        // What the stub itself refuses, whatever the reason above.
        else if (!directory_problem &&
                 Is_Unsafe_Entry_Name(name.c_str(), stored.c_str(), QELPAK_RULES_WINDOWS_HOST))
            problems.emplace_back(relative, quoted(path) + ": the Windows extractor refuses '" +
                                                printable(stored) + "'");
        auto [it, fresh] = taken.emplace(format::windows_fold(stored), std::pair{&path, &stored});
        if (!fresh)
            problems.emplace_back(relative, quoted(*it->second.first) + " and " + quoted(path) +
                                                " would be one on Windows, which ignores case ('" +
                                                printable(*it->second.second) + "' and '" +
                                                printable(stored) + "')");
    };
    for (const SourceDirectory &directory : tree.directories)
        check(directory.relative, directory.path, directory.stored_name);
    for (const SourceFile &file : tree.files)
        check(file.relative, file.path, file.stored_name);
    if (problems.empty())
        return;
    throw every_problem("these names do not suit Windows, which refuses the characters <>:\"|?*, "
                        "device names and a trailing dot or space, and ignores case:",
                        messages_in_order(std::move(problems)));
}

// Every later name of a file already stored becomes a hard link to the
// first, in archive order: the entry's content is the first's stored name.
void join_hard_links(SourceTree &tree)
{
    std::map<std::pair<dev_t, ino_t>, std::size_t> first;  // the file: its entry's index
    for (std::size_t k = 0; k < tree.files.size(); ++k) {
        SourceFile &file = tree.files[k];
        if (file.kind != Kind::file || !file.shared)
            continue;
        auto [it, fresh] = first.emplace(std::pair{file.device, file.inode}, k);
        if (fresh)
            continue;
        const SourceFile &earlier = tree.files[it->second];
        file.kind = Kind::hard_link;
        file.text = earlier.stored_name;
        file.size = file.text.size();
        file.mode = earlier.mode;
        file.time = earlier.time;
        file.link = static_cast<std::uint32_t>(it->second + 1);
    }
}

// The path below the folder that the link at `relative` leads to, its
// target taken lexically (the link rule keeps every '..' in front).
std::string resolved_target(const std::string &relative, const std::string &target)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1)
        parts.push_back(relative.substr(from, slash - from));
    from = 0;
    for (std::size_t end = 0; end != std::string::npos; from = end + 1) {
        end = target.find_first_of("/\\", from);
        const std::string part = target.substr(from, end == std::string::npos ? end : end - from);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string joined;
    for (const std::string &part : parts)
        joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

// Windows makes a symbolic link only where it is allowed to, and a copy
// of what it points to otherwise: that must be a file the run makes.
void check_windows_links(const SourceTree &tree)
{
    std::map<std::string, const SourceFile *> stored;
    for (const SourceFile &file : tree.files)
        if (file.kind != Kind::symbolic_link)
            stored.emplace(file.relative, &file);
    Problems problems;
    for (const SourceFile &file : tree.files)
        if (file.kind == Kind::symbolic_link && !stored.count(resolved_target(file.relative, file.text)))
            problems.emplace_back(file.relative,
                                  quoted(file.path) + " is a symbolic link to '" + printable(file.text) +
                                      "', which is not a file stored in the archive: Windows, where it may "
                                      "not make links, makes a copy of the file a link points to; leave it "
                                      "out with --exclude or store what it points to with --dereference");
    refuse_problems(std::move(problems), "these links cannot be made on Windows");
}

// The stored names of the folders that hold nothing, for the entry table.
std::vector<std::string> empty_directories(const SourceTree &tree)
{
    std::vector<std::string> names;
    for (const SourceDirectory &directory : tree.directories)
        if (directory.empty)
            names.push_back(directory.stored_name);
    return names;
}

// A stub made before entry tables cannot point at one: the file it makes
// extracts the tree, but without what only the table carries.
void warn_of_what_is_lost(const std::string &stub, const fs::path &output, std::size_t empty_count)
{
    std::string lost = "the files' permission bits and the checks of their contents";
    if (empty_count > 0)
        lost = "the files' permission bits, the checks of their contents and " +
               std::to_string(empty_count) + " empty " +
               (empty_count == 1 ? "directory" : "directories");
    std::cerr << "qelpak: warning: " << stub
              << " was made before entry tables (it has no record extension): " << quoted(output)
              << " will be without " << lost << "\n";
}

}  // namespace

// A stub that reads only version 1 tables gets one: no checksum covers the
// names and sizes then.
void warn_of_uncovered_names(const std::string &stub, const fs::path &output)
{
    std::cerr << "qelpak: warning: " << stub
              << " reads entry tables of version 1 only: in " << quoted(output)
              << " no checksum covers the stored names and sizes\n";
}

namespace {

// The entry number (1 for the first) of the setup program `run`, a path
// relative to `folder` naming one of the stored `files`, which must have an
// execute bit: the extractor starts it as a program.
std::uint32_t setup_program_entry(const std::string &run, Target target, const fs::path &folder,
                                  const std::string &name, const std::vector<SourceFile> &files)
{
    const std::string shown = "--run " + quoted(fs::path(run));
    if (format::system_of(target)->setup != format::Setup::runs)
        throw Failure(shown + ": the setup program is run on Linux only; the " +
                      std::string(format::to_string(target)) + " extractor runs none");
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
        if (files[k].kind != Kind::file)
            throw Failure(shown + ": " + quoted(files[k].path) +
                          " is stored as a link; the setup program must be a regular file");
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

namespace {

// The directory the file makes: --name, else the folder's base name.
std::string directory_name(const CreateOptions &options)
{
    if (options.name)
        return *options.name;
    // "dir/" means dir: lexically_normal keeps the trailing separator as an
    // empty last element.
    fs::path normal = fs::absolute(options.folder).lexically_normal();
    if (!normal.has_filename())
        normal = normal.parent_path();
    return normal.filename().string();
}

// The names as the system of `target` takes them: DOS's stored in upper
// case, and those it or Windows would refuse or take for others refused.
void fit_names_to(Target target, std::string &name, SourceTree &tree)
{
    const unsigned rules = format::system_of(target)->name_rules;
    if (rules & QELPAK_RULES_DOS_NAMES)
        make_dos_names(name, tree);
    else if (rules & QELPAK_RULES_WINDOWS)
        check_windows_names(name, tree);
}

// The entry table a file of `stub` gets: none without the record
// extension, and what the file lacks then said.
// The directories the section times: the record's, then every one the
// run makes, in archive order.
std::vector<format::TimedDirectory> timed_directories(const SourceTree &tree, const std::string &name)
{
    std::vector<format::TimedDirectory> timed{{name, tree.time}};
    for (const SourceDirectory &directory : tree.directories)
        timed.push_back({directory.stored_name, directory.time});
    return timed;
}

// A time as --mtime and SOURCE_DATE_EPOCH give it: "@SECONDS" (or, for
// the variable, plain decimal seconds) or an ISO 8601 date, "2026-12-25"
// or "2026-12-25T10:00:00Z", taken as UTC.  nullopt where it is none.
std::optional<Entry_Time> parse_time(const std::string &text, bool seconds_only)
{
    auto decimal = [](std::string_view digits) -> std::optional<long long> {
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoll(std::string(digits));
    };
    if (seconds_only || (!text.empty() && text[0] == '@')) {
        std::string_view digits = seconds_only ? std::string_view(text) : std::string_view(text).substr(1);
        bool negative = !seconds_only && !digits.empty() && digits[0] == '-';
        if (negative)
            digits.remove_prefix(1);
        const auto seconds = decimal(digits);
        if (!seconds)
            return std::nullopt;
        return Entry_Time{negative ? -*seconds : *seconds, 0};
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail[2] = {};
    int fields = 0;
    if (text.size() == 10)
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%1s", &year, &month, &day, tail) == 3 ? 3 : 0;
    else if (text.size() == 20 && text[10] == 'T' && text[19] == 'Z')
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%1s", &year, &month, &day, &hour, &minute,
                             &second, tail) == 6 ? 6 : 0;
    if (fields == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60 || !std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Days since 1970 of the civil date (proleptic Gregorian).
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    const long long days = std::chrono::sys_days(date).time_since_epoch().count();
    return Entry_Time{days * 86400 + hour * 3600 + minute * 60 + second, 0};
}

// The times as stored: --mtime's for all, else each clamped to
// SOURCE_DATE_EPOCH where it is set; DOS keeps even seconds from 1980.
void store_times(SourceTree &tree, const CreateOptions &options, bool dos)
{
    std::optional<Entry_Time> all, latest;
    if (options.mtime) {
        all = parse_time(*options.mtime, false);
        if (!all)
            throw Failure("--mtime '" + printable(*options.mtime) + "': give seconds since 1970 as @SECONDS, "
                          "or a date as 2026-12-25 or 2026-12-25T10:00:00Z");
    } else if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        latest = parse_time(epoch, true);
        if (!latest)
            throw Failure("SOURCE_DATE_EPOCH '" + printable(epoch) + "' is not a number of seconds since 1970");
    }
    auto store = [&](Entry_Time &time) {
        if (all)
            time = *all;
        else if (latest && (time.seconds > latest->seconds ||
                            (time.seconds == latest->seconds && time.nanoseconds > 0)))
            time = *latest;
        if (dos) {
            constexpr long long dos_epoch = 315532800;  // 1980-01-01, the first time DOS keeps
            time.seconds = std::max(time.seconds, dos_epoch) & ~1LL;
            time.nanoseconds = 0;
        }
    };
    store(tree.time);
    for (SourceFile &file : tree.files)
        store(file.time);
    for (SourceDirectory &directory : tree.directories)
        store(directory.time);
}

// A table with times has the directory section behind it, whose bytes
// are known before any content is read.
struct TablePlan {
    bool with_table = false;
    format::TableFormat format = {};
    std::uint64_t size = 0;  // of the table and the section
    std::uint64_t table_size = 0;
    std::string section = {};
    // Whether the stored stream begins behind the lead byte at data_offset.
    bool lead() const { return with_table && (format.required & QELPAK_LEAD_COLUMNS) != 0; }
};

// Links and contents past 4 GiB need a stub that reads the size and link
// columns: one of this qelpak's, or a later one.
void check_stub_reads_tree(const Stub &stub, const CreateOptions &options, const SourceTree &tree)
{
    const bool links = tree.has_links(), big = tree.has_big();
    if (!links && !big)
        return;
    if (has_extension(stub) && extension_version(stub) >= QELPAK_TABLE_VERSION &&
        format::stub_walk(stub.walk).trees)
        return;
    std::string what = links ? "symbolic or hard links" : "";
    if (big)
        what += std::string(links ? " and " : "") + "files over 4 GiB";
    throw Failure("cannot create " + quoted(options.output) + ": it holds " + what + ", which " +
                  stub_shown(options.stub) + " does not make (it is of an earlier qelpak); use this "
                  "qelpak's stub" + (links ? ", or store what the links point to with --dereference" : ""));
}

TablePlan plan_table(const Stub &stub, const CreateOptions &options, const std::string &name,
                     const SourceTree &tree, const std::vector<std::string> &empty, bool blocks = false)
{
    TablePlan plan{has_extension(stub)};
    if (!plan.with_table) {
        warn_of_what_is_lost(stub_shown(options.stub), options.output, empty.size());
        return plan;
    }
    if (extension_version(stub) < QELPAK_TABLE_VERSION)
        plan.format = format::TableFormat::version_1();
    else
        plan.format = format::TableFormat::for_tree(blocks, tree.has_big(), tree.has_links());
    std::uint64_t directory_bytes = 0;
    for (const std::string &directory : empty)
        directory_bytes += directory.size() + 1;
    plan.table_size = format::entry_table_size(plan.format, tree.files.size(), directory_bytes);
    plan.size = plan.table_size;
    if (plan.format.columns & QELPAK_COLUMN_TIME) {
        plan.section = format::encode_directory_section(options.check_first ? QELPAK_RUN_CHECK_FIRST : 0,
                                                        timed_directories(tree, name));
        plan.size += plan.section.size();
    }
    if (plan.size > QELPAK_TABLE_MAX_LENGTH)
        throw Failure("cannot create " + quoted(options.output) + ": its entry table would take " +
                      std::to_string(plan.size) + " bytes, over the format's limit of " +
                      std::to_string(QELPAK_TABLE_MAX_LENGTH));
    if (plan.format.version == QELPAK_TABLE_V1_VERSION)
        warn_of_uncovered_names(stub_shown(options.stub), options.output);
    return plan;
}

// The stub's image as the file starts: data_offset, the table's place and
// the setup program patched, padded up to the archive.  `index_size`
// bytes more behind the table hold a compressed archive's block index,
// whose slot points at them; such an archive is not aligned (its blocks
// are decoded, never copied in the kernel).
std::vector<char> file_image(Stub stub, const CreateOptions &options, const std::string &name,
                             const std::vector<SourceFile> &files, const TablePlan &table,
                             std::uint64_t index_size = 0)
{
    std::optional<std::uint64_t> align_at;
    if (!files.empty() && index_size == 0)
        align_at = alignment_target(stub.target,
                                    (table.lead() ? 1 : 0) + name.size() + 1 +
                                        files.front().stored_name.size() + 1 + QELPAK_SIZE_FIELD,
                                    files.front().size);
    std::optional<std::uint32_t> setup_entry;
    if (options.run)
        setup_entry = setup_program_entry(*options.run, stub.target, options.folder, name, files);
    if (setup_entry && !table.with_table)
        throw Failure("--run needs an extractor that runs a setup program; this stub is of an "
                      "older qelpak");
    const std::uint64_t table_at = stub.image.size();
    std::vector<char> image = stub_for_archive(std::move(stub), align_at, table.size + index_size);
    const std::size_t field = format::data_offset_field(image);
    if (setup_entry)
        format::patch_extension_slot(image, field, QELPAK_EXTENSION_SETUP_AT, *setup_entry);
    if (index_size > 0)
        format::patch_extension_slot(image, field, QELPAK_EXTENSION_BLOCKS_AT,
                                     static_cast<std::uint32_t>(table_at + table.size));
    return image;
}

// Writes the file: `image`, the archive of `files` behind it, and the
// entry table at `table_at` once every content has been read.
// The bytes of every content of `files`, as they were collected.
std::uint64_t contents_total(const std::vector<SourceFile> &files)
{
    std::uint64_t total = 0;
    for (const SourceFile &file : files)
        total += file.size;
    return total;
}

// The size of the content `source` opened as: refused where the file has
// grown past what the table holds since it was collected.
std::uint64_t content_size(const InputFile &source, const TablePlan &table)
{
    if (source.size() > format::max_content_size && !(table.format.required & QELPAK_COLUMN_SIZE))
        throw Failure(source.shown() + " has grown over the format's limit of 4294967295");
    return source.size();
}

// A link's content: its text, and the row that says what it is.
format::TableEntry link_row(const SourceFile &file)
{
    format::TableEntry row{format::checksum_of(file.text), file.mode,
                           format::record_checksum(file.stored_name, static_cast<std::uint32_t>(file.text.size()))};
    row.size = file.text.size();
    row.time = file.time;
    row.link = file.link;
    return row;
}

// The row of a regular file of `size` bytes, its content's checksum still
// to come.
format::TableEntry file_row(const SourceFile &file, std::uint64_t size)
{
    format::TableEntry row{0, file.mode, format::record_checksum(file.stored_name, static_cast<std::uint32_t>(size))};
    row.size = size;
    row.time = file.time;
    return row;
}

void patch_table(OutputFile &out, std::uint64_t table_at, const TablePlan &table, const std::string &name,
                 const std::vector<format::TableEntry> &rows, const std::vector<std::string> &empty)
{
    out.patch(table_at, format::encode_entry_table(table.format, name, rows, empty));
    if (!table.section.empty())
        out.patch(table_at + table.table_size, table.section);
}

void write_file(const CreateOptions &options, const std::vector<char> &image, std::uint64_t table_at,
                const std::string &name, const std::vector<SourceFile> &files,
                const std::vector<std::string> &empty, const TablePlan &table)
{
    const std::uint64_t total = contents_total(files);
    Progress progress(total, Progress::wanted(options.quiet), "stored");

    OutputFile out(options.output, true, options.force);
    if (progress.enabled())
        out.on_copied([&progress](std::uint64_t bytes) { progress.advance(bytes); });
    out.write(image);
    if (table.lead())
        out.write(std::string(1, static_cast<char>(QELPAK_BLOCKS_LEAD)));
    out.write(format::encode_name(name));
    std::vector<format::TableEntry> rows;
    rows.reserve(table.with_table ? files.size() : 0);
    for (const SourceFile &file : files) {
        out.write(format::encode_name(file.stored_name));
        if (file.kind != Kind::file) {
            out.write(format::encode_size(static_cast<std::uint32_t>(file.text.size())));
            out.write(file.text);
            rows.push_back(link_row(file));
            progress.count_file();
            continue;
        }
        // Opened without waiting, and judged by what was opened: the name
        // may lead elsewhere now (a link swapped for a FIFO) than when it
        // was collected.
        const InputFile source(file.path);
        const std::uint64_t size = content_size(source, table);
        out.write(format::encode_size(static_cast<std::uint32_t>(size)));
        if (table.with_table) {
            format::TableEntry row = file_row(file, size);
            out.copy_from(source.fd(), source.shown(), size, &row.checksum);
            rows.push_back(row);
        } else {
            out.copy_from(source.fd(), source.shown(), size);
        }
        progress.count_file();
    }
    progress.finishing();
    if (table.with_table)
        patch_table(out, table_at, table, name, rows, empty);
    out.commit();
    progress.complete();
}

}  // namespace

namespace {

// Thrown by a compressed file's writer once the file is no smaller than
// the stored one would be.
struct NotSmaller {};

// Reads the `size` bytes of `source` into the stored stream of `blocks`,
// straight into its block, failing where the file grew or shrank
// meanwhile.  The bytes are folded into `checksum`.
void read_into(format::BlockWriter &blocks, const InputFile &source, std::uint64_t size,
               std::uint32_t &checksum, Progress &progress)
{
    read_exactly(
        source.fd(), source.shown(), size, [&blocks] { return blocks.room(); },
        [&](std::span<const char> bytes) {
            checksum = Checksum_Update(checksum, bytes.data(), bytes.size());
            blocks.advance(bytes.size());
            progress.advance(bytes.size());
        });
}

// The bytes of the stored archive of `files`: its directory record, then
// each entry's name, size field and content.
std::uint64_t archive_size(const std::string &name, const std::vector<SourceFile> &files)
{
    std::uint64_t size = name.size() + 1;
    for (const SourceFile &file : files)
        size += file.stored_name.size() + 1 + QELPAK_SIZE_FIELD + file.size;
    return size;  // a stored file's lead byte aside
}

// Writes a compressed file: `image` (room for the table and an index of
// `planned_blocks` behind the stub), the lead byte and the blocks of the
// stored stream, then the table and the index once every block is out.
// Gives up, leaving the output as it was, and returns nullopt as soon as
// the file would be no smaller than `stored_file_size` (the stored file's,
// or a smaller one's already written); else the file's size.  `replace`:
// a file at the output may be replaced.
std::optional<std::uint64_t> write_compressed_file(const CreateOptions &options, const std::vector<char> &image,
                                                   std::uint64_t table_at, const std::string &name,
                                                   const std::vector<SourceFile> &files,
                                                   const std::vector<std::string> &empty, const TablePlan &table,
                                                   const CodecSettings &settings, std::uint64_t planned_blocks,
                                                   std::uint64_t stored_file_size, bool replace)
{
    const std::uint64_t total = contents_total(files);
    Progress progress(total, Progress::wanted(options.quiet), "compressed");
    OutputFile out(options.output, true, replace);
    out.write(image);
    const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(
        {std::max(1u, std::thread::hardware_concurrency()), settings.most_threads, planned_blocks}));
    std::vector<format::TableEntry> rows;
    rows.reserve(files.size());
    format::BlockIndex index;
    try {
        format::BlockWriter blocks(
            settings.codec, settings.largest, threads, [&settings] { return make_encoder(settings); },
            [&out, stored_file_size](std::span<const char> bytes) {
                if (out.bytes_written() + bytes.size() >= stored_file_size)
                    throw NotSmaller{};
                out.write(bytes);
            });
        blocks.write(format::encode_name(name));
        for (const SourceFile &file : files) {
            const std::uint64_t offset = blocks.position();
            blocks.write(format::encode_name(file.stored_name));
            if (file.kind != Kind::file) {
                blocks.write(format::encode_size(static_cast<std::uint32_t>(file.text.size())));
                blocks.write(file.text);
                rows.push_back(link_row(file));
                rows.back().offset = offset;
                progress.count_file();
                continue;
            }
            const InputFile source(file.path);
            const std::uint64_t size = content_size(source, table);
            format::TableEntry row = file_row(file, size);
            row.offset = offset;
            blocks.write(format::encode_size(static_cast<std::uint32_t>(size)));
            read_into(blocks, source, size, row.checksum, progress);
            rows.push_back(row);
            progress.count_file();
        }
        index = blocks.finish();
    } catch (const NotSmaller &) {
        progress.finish();
        return std::nullopt;
    }
    // The files grew since they were collected, by more than the blocks
    // planned for hold.
    if (index.rows.size() > planned_blocks)
        throw Failure("cannot create " + quoted(options.output) + ": its files grew while it was "
                      "made, to " + std::to_string(index.stored_length) + " bytes stored");
    progress.finishing();
    patch_table(out, table_at, table, name, rows, empty);
    out.patch(table_at + table.size, format::encode_block_index(index));
    const std::uint64_t size = out.bytes_written();
    progress.set_outcome(size, codec_name(settings.codec));
    out.commit();
    progress.complete();
    return size;
}

// The stub a compressed file is made with, and its codec.
struct CodecStub {
    Stub stub;
    std::uint32_t codec = 0;
};

// Whether create tries `codec` at `compression`: LZMA2, the slowest to
// make, only at the strongest, where it gives the smallest files.
bool tried_at(std::uint32_t codec, Compression compression)
{
    return codec != QELPAK_CODEC_LZMA2 || compression == Compression::best;
}

// The stubs that decode blocks for the file, each tried in turn: the
// --stub file itself where its extension says it decodes a codec this
// qelpak compresses with, else the built-in codec stubs of the target's
// system that `compression` tries.  Where this qelpak was built without
// one, says on stderr what to install.
std::vector<CodecStub> codec_stubs(const CreateOptions &options, const Stub &stored, Compression compression)
{
    std::vector<CodecStub> stubs;
    if (options.stub) {
        for (const format::Codec &codec : format::codecs)
            if (stored.decodes(codec.number) && can_compress(codec.number)) {
                stubs.push_back(CodecStub{stored, codec.number});
                break;
            }
        return stubs;
    }
    for (const format::DecodingStub &decoding : format::system_of(stored.target)->decoding) {
        if (decoding.codec == 0 || !tried_at(decoding.codec, compression))
            continue;
        if (const auto missing = stub_missing(stored.target, decoding.codec)) {
            std::cerr << "qelpak: " << *missing << ": " << quoted(options.output) << " is not made with "
                      << codec_name(decoding.codec) << '\n';
            continue;
        }
        stubs.push_back(CodecStub{load_stub(stored.target, std::nullopt, decoding.codec), decoding.codec});
    }
    return stubs;
}

}  // namespace

int run_create(const CreateOptions &options)
{
    std::error_code ec;
    if (!fs::is_directory(options.folder, ec))
        throw Failure(quoted(options.folder) + " is not a folder");
    std::string name = directory_name(options);
    check_output_target(options.output, options.force);
    if (is_inside(options.output, options.folder))
        throw Failure(quoted(options.output) + " lies inside the folder " + quoted(options.folder) +
                      " it is made from");

    Stub stub = load_stub(options.target, options.stub);
    const Compression compression = options.compression.value_or(Compression::normal);
    // A system without a stub that decodes (DOS, whose stub must fit its
    // 12 KiB) gets stored files; asking it for more is a mistake.
    const format::System &system = *format::system_of(stub.target);
    const bool decodes_anywhere = system.codec() != 0;
    if (compression != Compression::none && options.compression && !decodes_anywhere)
        throw Failure("--compression=" + std::string(compression_name(compression)) + ": the " +
                      std::string(system.stub_shown) + " extractor decodes no compressed archive (it must fit in " +
                      std::to_string(system.size_limit / 1024) + " KiB); use --compression=none");
    const bool dos = (system.name_rules & QELPAK_RULES_DOS_NAMES) != 0;
    WalkRules rules{options.dereference, system.name_rules, !dos, options.exclude};
    if (options.exclude_vcs)
        rules.excluded.insert(rules.excluded.end(), vcs_names().begin(), vcs_names().end());
    SourceTree tree = collect_tree(options.folder, name, options.output, rules);
    fit_names_to(stub.target, name, tree);
    if (dos) {
        for (const SourceFile &file : tree.files)
            if (file.size > format::max_content_size)
                throw Failure(quoted(file.path) + " has " + std::to_string(file.size) +
                              " bytes, over DOS's limit of 4294967295");
    } else {
        join_hard_links(tree);
    }
    if (system.name_rules & QELPAK_RULES_WINDOWS)
        check_windows_links(tree);
    store_times(tree, options, dos);
    check_stub_reads_tree(stub, options, tree);
    if (tree.excluded > 0 && !options.quiet)
        std::cerr << "qelpak: left out " << tree.excluded << (tree.excluded == 1 ? " entry" : " entries")
                  << " (--exclude)\n";
    const std::vector<std::string> empty = empty_directories(tree);
    // The table's size is known now; its bytes only once every content has
    // been read.
    const TablePlan table = plan_table(stub, options, name, tree, empty);
    const std::uint64_t table_at = stub.image.size();
    std::vector<CodecStub> codecs;
    if (compression != Compression::none && decodes_anywhere)
        codecs = codec_stubs(options, stub, compression);
    const std::vector<char> image = file_image(std::move(stub), options, name, tree.files, table);

    // Compressed where that makes the whole file smaller: the stored one's
    // size is known without writing it, and a file that the codec stub,
    // its table and index alone would make no smaller is not tried.  Of
    // several codecs the smallest whole file stays: each later one gives
    // up once it is no smaller.
    const std::uint64_t stored_length = archive_size(name, tree.files);
    std::uint64_t smallest = image.size() + (table.lead() ? 1 : 0) + stored_length;
    bool compressed = false;
    for (CodecStub &codec : codecs) {
        const CodecSettings settings = codec_settings(codec.codec, compression, stored_length);
        const std::uint64_t blocks = format::block_count(stored_length, settings.largest);
        const std::uint64_t index_size = format::block_index_size(blocks);
        const TablePlan blocks_table = plan_table(codec.stub, options, name, tree, empty, true);
        const std::uint64_t blocks_table_at = codec.stub.image.size();
        if (blocks_table_at + blocks_table.size + index_size + 1 >= smallest)
            continue;
        const std::vector<char> compressed_image =
            file_image(std::move(codec.stub), options, name, tree.files, blocks_table, index_size);
        if (const auto size = write_compressed_file(options, compressed_image, blocks_table_at, name, tree.files,
                                                    empty, blocks_table, settings, blocks, smallest,
                                                    options.force || compressed)) {
            smallest = *size;
            compressed = true;
        }
    }
    if (compressed)
        return 0;
    write_file(options, image, table_at, name, tree.files, empty, table);
    return 0;
}

}  // namespace qelpak::tool
