#include "sim_world.hpp"

#include "../../format/dos_names.hpp"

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

bool is_separator(char c) { return c == '/' || c == '\\'; }

ssize_t swallow(void *, const char *, size_t size) { return static_cast<ssize_t>(size); }

}  // namespace

FILE *discarding_stream()
{
    cookie_io_functions_t sink{};
    sink.write = swallow;
    return fopencookie(nullptr, "w", sink);
}

namespace {

SimWorld &sim_of(World *self) { return *reinterpret_cast<SimWorld *>(self); }

FILE *open_archive(World *self, const char *path)
{
    FILE *archive = std::fopen(path, "rb");
    struct stat st {};
    sim_of(self).archive_size =
        archive && fstat(fileno(archive), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    return archive;
}

// The directory record's directory, in an empty current directory: made
// unless its name is empty.  Every later one lies inside it and is made.
int make_directory(World *self, const char *name)
{
    SimWorld &world = sim_of(self);
    if (!name[0])
        return -1;
    world.directory_made = true;
    return 0;
}

// Inside the new directory, whose directories the walk made first.  The
// first component is the directory's (the walk checked it).
FILE *create_file(World *self, const char *name)
{
    if (!sim_of(self).directory_made)
        return nullptr;
    while (*name && !is_separator(*name))
        ++name;
    if (!*name || !name[1])
        return nullptr;
    return discarding_stream();
}

// A large content is skipped where the archive is a file: the stream is
// positioned behind what the file holds of it, as a copy would leave it,
// so that a content cut short still shows as such to the walk's own read.
dword skip_data(World *self, FILE *from, FILE *, dword size, dword *checksum)
{
    if (checksum)
        return 0;  // the walk reads it to check it
    const off_t end = sim_of(self).archive_size;
    if (size < sim_of(self).skip_from || size == 0 || end < 0)
        return 0;
    const off_t at = ftello(from);
    if (at < 0)
        return 0;
    const off_t left = end > at ? end - at : 0;
    const dword moved = left < static_cast<off_t>(size) ? static_cast<dword>(left) : size;
    return fseeko(from, at + moved, SEEK_SET) == 0 ? moved : 0;
}

}  // namespace

SimWorld::SimWorld(unsigned name_rules)
    : base{open_archive, make_directory, create_file, skip_data, name_rules, nullptr}
{
    static_assert(std::is_standard_layout_v<SimWorld>, "a World* must convert back");
}

// --- CreatedFiles ---------------------------------------------------------

namespace {

constexpr std::uint64_t cut_bit = std::uint64_t{1} << 63;

// FNV-1a over the bytes, then a finaliser that spreads them over the low
// bits the table indexes by.
struct Hash {
    std::uint64_t value = 0xcbf29ce484222325u;
    void add(std::string_view bytes)
    {
        for (const char c : bytes) {
            value ^= static_cast<unsigned char>(c);
            value *= 0x100000001b3u;
        }
    }
    std::uint64_t done() const
    {
        std::uint64_t h = value;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdu;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53u;
        h ^= h >> 33;
        return h;
    }
};

}  // namespace

CreatedFiles::CreatedFiles(bool dos) : dos_(dos), slots_(1024, Slot{0, 0}) {}

CreatedFiles::Slot &CreatedFiles::find(std::uint64_t hash)
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (slots_[at].entry != 0 && slots_[at].hash != hash)
        at = (at + 1) & mask;
    return slots_[at];
}

void CreatedFiles::grow()
{
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
    old.swap(slots_);
    for (const Slot &slot : old)
        if (slot.entry != 0)
            find(slot.hash) = slot;
}

CreatedFiles::Outcome CreatedFiles::create(std::string_view name, std::uint64_t index)
{
    // The components below the directory, each as the host keeps it.
    Hash hash;
    Hash parent;
    Outcome outcome;
    bool cut = false;
    bool parent_cut = false;
    std::size_t components = 0;
    std::size_t at = 0;
    while (at < name.size() && !is_separator(name[at]))
        ++at;
    while (at < name.size()) {
        const std::size_t start = at + 1;
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        const std::string_view component = name.substr(start, end - start);
        if (components++ > 0)
            hash.add("/");
        if (dos_) {
            const std::string kept = format::dos_short_name(component);
            cut = cut || kept != format::dos_upper_case(component);
            hash.add(kept);
        } else {
            hash.add(component);
        }
        if (components == 1) {
            parent = hash;
            parent_cut = cut;
            outcome.parent_length = end;
        }
        at = end;
    }

    if (components > 1) {
        const Slot &file = find(parent.done());
        if (file.entry == 0) {
            outcome.kind = Outcome::Kind::no_directory;
        } else {
            outcome.kind = Outcome::Kind::file_in_the_way;
            outcome.other = file.entry & ~cut_bit;
            outcome.cut = parent_cut || (file.entry & cut_bit) != 0;
        }
        return outcome;
    }
    outcome.parent_length = 0;

    const std::uint64_t key = hash.done();
    Slot *slot = &find(key);
    if (slot->entry != 0) {
        outcome.kind = Outcome::Kind::replaced;
        outcome.other = slot->entry & ~cut_bit;
        outcome.cut = cut || (slot->entry & cut_bit) != 0;
    } else {
        if ((used_ + 1) * 4 > slots_.size() * 3) {
            grow();
            slot = &find(key);
        }
        ++used_;
    }
    *slot = Slot{key, index | (cut ? cut_bit : 0)};
    return outcome;
}

std::string dos_path(std::string_view name)
{
    std::string path;
    for (std::size_t at = 0;;) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        path += format::dos_short_name(name.substr(at, end - at));
        if (end == name.size())
            return path;
        path += name[end];
        at = end + 1;
    }
}

}  // namespace qelpak::sim
