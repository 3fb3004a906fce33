#include "memory_disk.hpp"

#include "format/names.h"
#include "format/windows_names.hpp"

#include <algorithm>
#include <array>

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

FILE *create_file(World *self, const char *name)
{
    MemoryDisk &disk = disk_of(self);
    disk.files.push_back({name, ""});
    if (disk.record.empty())
        return nullptr;
    const auto place = place_of(disk, name, "a file");
    if (!place || place->key == disk.record || !is_directory(disk, place->parent))
        return nullptr;
    const auto it = disk.nodes.find(place->key);
    if (it != disk.nodes.end() && (it->second.directory || it->second.read_only))
        return nullptr;  // left as it is
    MemoryDisk::Node &node = disk.nodes[place->key];
    node = {};
    FILE *file = fopencookie(&node, "wb", {nullptr, write_node, nullptr, nullptr});
    if (file)
        disk.files.back().key = place->key;
    return file;
}

int close_file(World *self, FILE *file, const char *, const File_Attributes *attributes, int keep)
{
    const unsigned mode = keep ? attributes->mode : QELPAK_MODE_ABSENT;
    MemoryDisk &disk = disk_of(self);
    const int failed = std::fclose(file) != 0;
    MemoryDisk::Node &node = disk.nodes.at(disk.files.back().key);
    node.mode = mode;
    node.closed = true;
    if (mode != QELPAK_MODE_ABSENT) {
        // Linux, for the user who runs the stub with the usual mask 022:
        // a file they may not write is one without the owner's write bit.
        // Windows and DOS keep one bit: no one may write the file.
        const unsigned writable = disk.system == System::linux_host ? 0200 : 0222;
        node.read_only = (mode & writable) == 0;
    }
    return failed;
}

}  // namespace

MemoryDisk::MemoryDisk(System system, std::string_view archive)
    : base{.open_archive = open_archive,
           .make_directory = make_directory,
           .create_file = create_file,
           .copy_data = nullptr,
           .name_rules = rules_of(system),
           .output_closed = 0,
           .close_file = close_file,
           .make_link = nullptr,
           .make_hard_link = nullptr,
           .set_directory_time = nullptr,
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
