#include "sim_world.hpp"

#include "../../format/dos_names.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <type_traits>

namespace qelpak::sim {

std::string host_path(const std::string &name)
{
    // Components, without empty ones and without ".": "a\\.\\b" is "a/b".
    std::string path = !name.empty() && (name[0] == '/' || name[0] == '\\') ? "/" : "";
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t end = name.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(at, end - at);
        if (!component.empty() && component != ".") {
            if (!path.empty() && path.back() != '/')
                path.push_back('/');
            path += component;
        }
        at = end + 1;
    }
    if (path.empty() && !name.empty())
        path = ".";
    return path;
}

namespace {

std::string parent_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// True when the name's last component, trailing separators aside, is ".":
// the host resolves such a name to a directory that must already exist, so
// it can neither be made nor be written as a file.
bool ends_in_dot(const std::string &name)
{
    std::size_t end = name.size();
    while (end > 0 && (name[end - 1] == '/' || name[end - 1] == '\\'))
        --end;
    return end > 0 && name[end - 1] == '.' &&
           (end == 1 || name[end - 2] == '/' || name[end - 2] == '\\');
}

bool exists_on_disk(const std::string &path, bool *directory)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    *directory = S_ISDIR(st.st_mode);
    return true;
}

}  // namespace

std::string SimDisk::key(const std::string &path) const
{
    return fold_case_ ? format::dos_upper_case(path) : path;
}

bool SimDisk::is_directory(const std::string &path) const
{
    if (directories_.count(key(path)))
        return true;
    bool directory = false;
    return exists_on_disk(path, &directory) && directory;
}

std::optional<std::string> SimDisk::make_directory(const std::string &name)
{
    const std::string path = host_path(name);
    std::optional<std::string> failure;
    if (path.empty())
        failure = "the directory name is empty";
    else if (path == "." || ends_in_dot(name))
        failure = "'" + name + "' names a directory that exists already";
    else if (directories_.count(key(path)) || files_.count(key(path)))
        failure = "'" + name + "' is created twice";
    else if (!is_directory(parent_of(path)))
        failure = "its parent directory '" + parent_of(path) + "' does not exist";
    else
        directories_.insert(key(path));
    calls_.push_back({true, name, failure});
    return failure;
}

std::optional<std::string> SimDisk::create_file(const std::string &name)
{
    const std::string path = host_path(name);
    std::optional<std::string> failure;
    if (path.empty())
        failure = "the file name is empty";
    else if (is_directory(path) || ends_in_dot(name) || name.back() == '\\' || name.back() == '/')
        failure = "the path names a directory";
    else if (!is_directory(parent_of(path)))
        failure = "the directory '" + parent_of(path) +
                  "' neither exists below the current directory nor is the one being created";
    else
        files_.insert(key(path));
    calls_.push_back({false, name, failure});
    return failure;
}

namespace {

SimDisk &disk_of(World *self) { return *reinterpret_cast<SimWorld *>(self)->disk; }

FILE *open_archive(World *, const char *path) { return std::fopen(path, "rb"); }

int make_directory(World *self, const char *name)
{
    return disk_of(self).make_directory(name) ? -1 : 0;
}

ssize_t swallow(void *, const char *, size_t size) { return static_cast<ssize_t>(size); }

FILE *create_file(World *self, const char *name)
{
    if (disk_of(self).create_file(name))
        return nullptr;
    cookie_io_functions_t sink{};
    sink.write = swallow;
    return fopencookie(nullptr, "wb", sink);
}

}  // namespace

SimWorld::SimWorld(SimDisk &simulated, unsigned name_rules)
    : base{open_archive, make_directory, create_file, nullptr, name_rules}, disk(&simulated)
{
    static_assert(std::is_standard_layout_v<SimWorld>, "a World* must convert back");
}

}  // namespace qelpak::sim
