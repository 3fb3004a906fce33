#include "memory_disk.hpp"

#include "format/names.h"
#include "format/windows_names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>

namespace qelpak::fuzz {

unsigned rules_of(System system)
{
    switch (system) {
    case System::windows:
        return QELPAK_RULES_WINDOWS_HOST;
    case System::dos:
        return QELPAK_RULES_DOS_HOST;
    default:
        return 0;
    }
}

const char *system_name(System system)
{
    switch (system) {
    case System::windows:
        return "Windows";
    case System::dos:
        return "DOS";
    default:
        return "Linux";
    }
}

namespace {

std::string upper_ascii(std::string_view text)
{
    std::string upper(text);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

bool dots_only(std::string_view component)
{
    return !component.empty() && component.find_first_not_of('.') == std::string_view::npos;
}

// Where a device answers to the name: the part before the first dot, as
// both systems read it, with Windows's trailing spaces dropped.
bool is_device(System system, std::string_view component)
{
    std::string base = upper_ascii(component.substr(0, component.find('.')));
    if (system == System::windows)
        base.erase(base.find_last_not_of(' ') + 1);
    static constexpr std::array<std::string_view, 7> fixed{"CON", "PRN", "AUX", "NUL", "CLOCK$",
                                                           "CONIN$", "CONOUT$"};
    if (std::find(fixed.begin(), fixed.end(), base) != fixed.end())
        return system == System::dos ? !base.starts_with("CONIN") && !base.starts_with("CONOUT")
                                     : base != "CLOCK$";
    if (base.size() >= 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(base).substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9')
            return true;
        // Windows also takes a superscript one, two or three.
        return system == System::windows &&
               (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3");
    }
    return false;
}

// Climbs `levels` directories; false above the current directory.
bool climb(std::vector<std::string> &components, std::size_t levels)
{
    if (levels > components.size())
        return false;
    components.resize(components.size() - levels);
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> resolve(System system, std::string_view name, bool *refused,
                                                bool *climbed)
{
    *refused = false;
    bool climbs = false;
    std::vector<std::string> components;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", at);
        std::string component(name.substr(at, end == std::string_view::npos ? end : end - at));
        at = end + 1;
        switch (system) {
        case System::linux_host:
            if (component == "..") {
                if (!climb(components, 1))
                    return std::nullopt;
                climbs = true;
            } else if (!component.empty() && component != ".") {
                components.push_back(component);
            }
            break;
        case System::windows:
            if (component.find(':') != std::string::npos)
                return std::nullopt;  // a stream of another file
            if (component == "..") {
                if (!climb(components, 1))
                    return std::nullopt;
                climbs = true;
                break;
            }
            // Windows drops a component's trailing dots and spaces.
            component.erase(component.find_last_not_of(". ") + 1);
            if (component.empty() || component == ".")
                break;
            if (is_device(system, component))
                return std::nullopt;
            if (component.find_first_of("<>\"|?*") != std::string::npos ||
                std::any_of(component.begin(), component.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
                *refused = true;
            components.push_back(format::windows_fold(component));
            break;
        case System::dos: {
            // DOS drops the spaces of a name; what is then dots only is
            // the directory itself or one of its parents.
            std::erase(component, ' ');
            if (component.empty()) {
                *refused = true;
                break;
            }
            if (dots_only(component)) {
                if (!climb(components, component.size() - 1))
                    return std::nullopt;
                climbs = climbs || component.size() > 1;
                break;
            }
            if (is_device(system, component))
                return std::nullopt;
            if (component.find_first_of("\"*+,:;<=>?[]|") != std::string::npos ||
                std::any_of(component.begin(), component.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
                *refused = true;
            // 8.3: the base cut to 8, the extension to 3 (".PROFILE" is
            // ".PRO", "A." is "A"); a second dot fails the create.
            const std::size_t dot = component.find('.');
            std::string kept = upper_ascii(component.substr(0, std::min<std::size_t>(dot, 8)));
            if (dot != std::string::npos) {
                const std::string extension = component.substr(dot + 1);
                if (extension.find('.') != std::string::npos)
                    *refused = true;
                if (!extension.empty())
                    kept += "." + upper_ascii(extension.substr(0, 3));
            }
            components.push_back(kept);
            break;
        }
        }
        if (end == std::string_view::npos) {
            if (climbed)
                *climbed = climbs;
            return components;
        }
    }
}

namespace {

MemoryDisk &disk_of(World *self) { return *reinterpret_cast<MemoryDisk *>(self); }

std::string joined(const std::vector<std::string> &components, std::size_t count)
{
    std::string key;
    for (std::size_t k = 0; k < count; ++k)
        key += (k ? "/" : "") + components[k];
    return key;
}

// The key of `name` strictly below the record's directory, with that of
// its parent; nullopt where the disk refuses it, or (recorded) where it
// escapes.
struct Place {
    std::string key;
    std::string parent;
};
std::optional<Place> place_of(MemoryDisk &disk, const char *name, const char *what)
{
    bool refused = false;
    bool climbed = false;
    const auto components = resolve(disk.system, name, &refused, &climbed);
    if (!components) {
        disk.escape = std::string(what) + " reaches outside or opens a device: " + name;
        return std::nullopt;
    }
    // Climbing at all, even back inside, lands elsewhere than the name says.
    if (climbed) {
        disk.escape = std::string(what) + " climbs a level on its way: " + name;
        return std::nullopt;
    }
    if (refused || components->empty())
        return std::nullopt;
    Place place{joined(*components, components->size()), joined(*components, components->size() - 1)};
    // DOS keeps a path of 64 bytes from the root directory's backslash, and
    // makes nothing whose path would not fit: the disk is the root
    // directory of a drive, the most room a run has.
    if (disk.system == System::dos && 1 + place.key.size() > 64)
        return std::nullopt;
    if (!disk.record.empty() && place.key != disk.record &&
        !place.key.starts_with(disk.record + "/")) {
        disk.escape = std::string(what) + " outside the announced directory: " + name;
        return std::nullopt;
    }
    return place;
}

Byte_Source *open_archive(World *self, const char *)
{
    const std::string_view archive = disk_of(self).archive;
    return File_Source_Open(&disk_of(self).source,
                            fmemopen(const_cast<char *>(archive.data()), archive.size(), "rb"));
}

bool is_directory(const MemoryDisk &disk, const std::string &key)
{
    if (key.empty())
        return true;  // the current directory
    const auto it = disk.nodes.find(key);
    return it != disk.nodes.end() && it->second.directory;
}

int make_directory(World *self, const char *name)
{
    MemoryDisk &disk = disk_of(self);
    const auto place = place_of(disk, name, "a directory");
    if (!place || !is_directory(disk, place->parent))
        return -1;
    const auto it = disk.nodes.find(place->key);
    if (disk.record.empty()) {
        if (it != disk.nodes.end() || place->key.find('/') != std::string::npos)
            return -1;
        disk.record = place->key;
    } else if (it != disk.nodes.end()) {
        return it->second.directory ? 1 : -1;
    }
    disk.nodes[place->key].directory = true;
    return 0;
}

ssize_t write_node(void *cookie, const char *data, std::size_t size)
{
    static_cast<MemoryDisk::Node *>(cookie)->bytes.append(data, size);
    return static_cast<ssize_t>(size);
}

// Where a file may be written under `name`: a place below the record's
// directory, in a directory, where no directory, link, read-only file or
// file of two names is (which the hosts refuse and leave as they are).
std::optional<Place> file_place(MemoryDisk &disk, const char *name, const char *what)
{
    if (disk.record.empty())
        return std::nullopt;
    const auto place = place_of(disk, name, what);
    if (!place || place->key == disk.record || !is_directory(disk, place->parent))
        return std::nullopt;
    const auto it = disk.nodes.find(place->key);
    if (it != disk.nodes.end()) {
        const MemoryDisk::Node &node = it->second;
        if (node.directory || node.link || node.read_only || disk.names_of(node.inode) > 1)
            return std::nullopt;
    }
    return place;
}

FILE *create_file(World *self, const char *name)
{
    MemoryDisk &disk = disk_of(self);
    disk.files.push_back({name, ""});
    const auto place = file_place(disk, name, "a file");
    if (!place)
        return nullptr;
    disk.pending = {};
    disk.dropped = false;
    FILE *file = fopencookie(&disk.pending, "wb", {nullptr, write_node, nullptr, nullptr});
    if (file)
        disk.files.back().key = place->key;
    return file;
}

// Linux, for the user who runs the stub with the usual mask 022: a file
// they may not write is one without the owner's write bit.  Windows and
// DOS keep one bit: no one may write the file.
bool read_only(const MemoryDisk &disk, unsigned mode)
{
    const unsigned writable = disk.system == System::linux_host ? 0200 : 0222;
    return mode != QELPAK_MODE_ABSENT && (mode & writable) == 0;
}

int close_file(World *self, FILE *file, const char *, const File_Attributes *attributes, int keep)
{
    MemoryDisk &disk = disk_of(self);
    const int failed = std::fclose(file) != 0;
    if (!keep) {
        disk.dropped = true;
        return failed;  // the name keeps what it held
    }
    MemoryDisk::Node node = std::move(disk.pending);
    node.mode = attributes->mode;
    node.closed = true;
    node.read_only = read_only(disk, node.mode);
    node.inode = ++disk.inodes;
    if (attributes->time)
        node.time = *attributes->time;
    disk.nodes[disk.files.back().key] = std::move(node);
    return failed;
}

// A link in place of a file or link (never a directory); Windows, without
// the privilege for links, writes a copy of a file the run made.
int make_link(World *self, const char *name, const char *target, const Entry_Time *time)
{
    MemoryDisk &disk = disk_of(self);
    disk.files.push_back({name, ""});
    if (disk.record.empty())
        return -1;
    const auto place = place_of(disk, name, "a link");
    if (!place || place->key == disk.record || !is_directory(disk, place->parent))
        return -1;
    const auto it = disk.nodes.find(place->key);
    if (it != disk.nodes.end() && it->second.directory)
        return -1;
    MemoryDisk::Node node;
    if (disk.system == System::windows) {
        const std::string directory = place->parent;
        bool refused = false;
        const auto to = resolve(disk.system, directory + "/" + target, &refused);
        if (!to || refused)
            return -1;
        const auto file = disk.nodes.find(joined(*to, to->size()));
        if (file == disk.nodes.end() || file->second.directory || file->second.link ||
            !file_place(disk, name, "a link"))
            return -1;
        node = file->second;
        node.inode = ++disk.inodes;
        node.read_only = false;
    } else {
        node.link = true;
        node.bytes = target;
    }
    if (time)
        node.time = *time;
    disk.nodes[place->key] = std::move(node);
    disk.files.back().key = place->key;
    return 0;
}

// A second name of a file the run made, with create_file's refusals at
// `name`; Windows writes a copy.
int make_hard_link(World *self, const char *name, const char *existing, const File_Attributes *attributes)
{
    MemoryDisk &disk = disk_of(self);
    disk.files.push_back({name, ""});
    const auto place = file_place(disk, name, "a hard link");
    if (!place)
        return -1;
    const auto from = place_of(disk, existing, "a hard link's file");
    if (!from || from->key == place->key)
        return -1;
    const auto it = disk.nodes.find(from->key);
    if (it == disk.nodes.end() || it->second.directory || it->second.link)
        return -1;
    MemoryDisk::Node node = it->second;
    if (disk.system == System::windows) {
        node.inode = ++disk.inodes;
        node.mode = attributes->mode;
        node.read_only = read_only(disk, node.mode);
        node.time = attributes->time ? std::optional<Entry_Time>(*attributes->time) : std::nullopt;
    }
    disk.nodes[place->key] = std::move(node);
    disk.files.back().key = place->key;
    return 0;
}

int set_directory_time(World *self, const char *name, const Entry_Time *time)
{
    MemoryDisk &disk = disk_of(self);
    const auto place = place_of(disk, name, "a directory's time");
    if (!place)
        return -1;
    const auto it = disk.nodes.find(place->key);
    if (it == disk.nodes.end() || !it->second.directory)
        return -1;
    it->second.time = *time;
    disk.timed_directories.push_back(place->key);
    return 0;
}

}  // namespace

std::size_t MemoryDisk::names_of(std::uint64_t inode) const
{
    if (inode == 0)
        return 0;
    return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(),
                                                  [&](const auto &node) { return node.second.inode == inode; }));
}

namespace {

std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> components;
    for (std::size_t from = 0;;) {
        const std::size_t end = path.find_first_of("/\\", from);
        components.emplace_back(path.substr(from, end == std::string_view::npos ? end : end - from));
        if (end == std::string_view::npos)
            return components;
        from = end + 1;
    }
}

}  // namespace

std::string MemoryDisk::link_escape() const
{
    // Windows makes copies, DOS nothing: only Linux keeps links.
    if (system != System::linux_host)
        return {};
    for (const auto &[key, node] : nodes) {
        if (!node.link)
            continue;
        const std::string why = "the link " + key + " -> " + node.bytes + " leads outside the directory";
        // Component by component from the link's directory, each link met
        // followed as the system follows it when a user opens the path.
        std::vector<std::string> at = split_path(key);
        at.pop_back();
        std::deque<std::string> todo;
        const auto take = [&](const std::string &target) {
            if (target.empty() || target[0] == '/')
                return false;
            const std::vector<std::string> parts = split_path(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            return true;
        };
        if (!take(node.bytes))
            return why;
        for (int follows = 0; !todo.empty() && follows <= 40;) {
            const std::string component = std::move(todo.front());
            todo.pop_front();
            if (component.empty() || component == ".")
                continue;
            if (component == "..") {
                if (at.size() <= 1)
                    return why;  // above the record's directory
                at.pop_back();
                continue;
            }
            at.push_back(component);
            const auto it = nodes.find(joined(at, at.size()));
            if (it != nodes.end() && it->second.link) {
                ++follows;
                at.pop_back();
                if (!take(it->second.bytes))
                    return why;
            }
        }
    }
    return {};
}

MemoryDisk::MemoryDisk(System system, std::string_view archive)
    : base{.open_archive = open_archive,
           .make_directory = make_directory,
           .create_file = create_file,
           .copy_data = nullptr,
           .name_rules = rules_of(system),
           .output_closed = 0,
           .close_file = close_file,
           .make_link = system == System::dos ? nullptr : make_link,
           .make_hard_link = system == System::dos ? nullptr : make_hard_link,
           .set_directory_time = system == System::dos ? nullptr : set_directory_time,
           .free_space = nullptr,
           .update = 0,
           .enter_target = nullptr,
           .run_setup = nullptr,
           .reason = nullptr,
           .threads = nullptr},
      system(system), archive(archive)
{
}

}  // namespace qelpak::fuzz
