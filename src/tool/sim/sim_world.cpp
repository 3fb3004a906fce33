#include "sim_world.hpp"

#include "../../format/dos_names.hpp"
#include "../../format/windows_names.hpp"
#include "../../format/checksum.h"
#include "../../format/names.h"
#include "../../format/stub_identity.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <sys/stat.h>
#include <type_traits>

namespace qelpak::sim {

std::string host_path(const std::string &name)
{
    // Components, without empty ones and without ".": "a\\.\\b" is "a/b".
    std::string path = !name.empty() && Is_Separator(name[0]) ? "/" : "";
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

Byte_Source *open_archive(World *self, const char *path)
{
    FILE *archive = std::fopen(path, "rb");
    struct stat st {};
    sim_of(self).archive_size =
        archive && fstat(fileno(archive), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    return File_Source_Open(&sim_of(self).source, archive);
}

// DOS makes no directory and no file whose path, from the root directory
// of a drive, does not fit the path it keeps: the most room a run has.
bool over_dos_path_limit(const SimWorld &world, const char *name)
{
    return (world.base.name_rules & QELPAK_RULES_DOS_NAMES) && format::dos_path_length_problem(name);
}

// The directory record's directory, in an empty current directory: made
// unless its name is empty.  Every later one lies inside it, made where
// its parent is a directory and no file has its place.
int make_directory(World *self, const char *name)
{
    SimWorld &world = sim_of(self);
    if (!world.directory_made) {
        if (!name[0])
            return -1;
        world.directory_made = true;
        return 0;
    }
    if (!world.subfolders)
        return 1;  // taken as there, never made: create_file fails below it
    if (over_dos_path_limit(world, name))
        return -1;
    return world.paths->make_directory(name, world.files_created + 1);
}

// Inside the new directory, where the walk made the directories on the
// path first.  The first component is the directory's (the walk checked
// it).
FILE *create_file(World *self, const char *name)
{
    SimWorld &world = sim_of(self);
    // A walk without subfolders never made the one this name lies in.
    if (!world.subfolders && format::lies_below_a_subfolder(name)) {
        errno = ENOENT;
        return nullptr;
    }
    if (!world.directory_made || over_dos_path_limit(world, name) ||
        !world.paths->create_file(name, ++world.files_created))
        return nullptr;
    return discarding_stream();
}

// A file whose mode lets no one write it is read-only from now on, as the
// hosts make it at the close.  One not kept is removed: its name holds
// what it held before.
int close_file(World *self, FILE *fp, const char *name, const File_Attributes *attributes, int keep)
{
    if (!keep)
        sim_of(self).paths->drop_file();
    else if (QELPAK_MODE_READ_ONLY(attributes->mode, self->name_rules))
        sim_of(self).paths->make_read_only(name);
    return std::fclose(fp) != 0;
}

// DOS makes no links and sets no directory's time.
bool dos(unsigned name_rules) { return (name_rules & QELPAK_RULES_DOS_NAMES) != 0; }
// Windows without the privilege for links writes a copy of the target.
bool links_as_copies(const World *self) { return (self->name_rules & QELPAK_RULES_WINDOWS) != 0; }

int make_link(World *self, const char *name, const char *target, const Entry_Time *)
{
    SimWorld &world = sim_of(self);
    if (!world.directory_made)
        return -1;
    if (!links_as_copies(self))
        return world.paths->make_link(name, ++world.files_created) ? 0 : -1;
    // A copy: the target must be a file the run made.
    const std::optional<std::string> file = link_target_path(name, target);
    if (!file || !world.paths->is_file(*file)) {
        errno = ENOENT;
        return -1;
    }
    return world.paths->make_hard_link(name, *file, ++world.files_created, true) ? 0 : -1;
}

int make_hard_link(World *self, const char *name, const char *existing, const File_Attributes *)
{
    SimWorld &world = sim_of(self);
    if (!world.directory_made || over_dos_path_limit(world, name))
        return -1;
    return world.paths->make_hard_link(name, existing, ++world.files_created, links_as_copies(self)) ? 0 : -1;
}

// The record's directory, or one inside it that the run made.
int set_directory_time(World *self, const char *name, const Entry_Time *)
{
    SimWorld &world = sim_of(self);
    if (!world.directory_made)
        return -1;
    std::size_t at = 0;
    while (name[at] && !Is_Separator(name[at]))
        ++at;
    bool below = false;  // a component past the record's
    for (const char *c = name + at; *c; ++c)
        below = below || !Is_Separator(*c);
    if (!below)
        return 0;
    if (!world.subfolders || !world.paths->is_directory(name)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// A content to be checked is read through one block and folded into the
// checksum, nothing written; it stops at the end of the archive or a
// failed read, which the walk's own read then meets.  Any other large
// content is skipped where the archive is a file: the stream is
// positioned behind what the file holds of it, as a copy would leave it,
// so that a content cut short still shows as such to the walk's own read.
Content_Size skip_data(World *self, Byte_Source *source, FILE *, Content_Size size, dword *checksum)
{
    const SimWorld &sim = sim_of(self);
    // Only the file this world opened is moved over.
    if (source != &sim.source.source)
        return 0;
    FILE *from = sim.source.file;
    if (checksum && *checksum == 0 && sim.known_checksums && sim.files_created > 0 &&
        sim.files_created <= sim.known_checksums->size()) {
        // Known only for a content the file holds whole.
        if (const auto known = (*sim.known_checksums)[sim.files_created - 1]) {
            const off_t at = ftello(from);
            if (at >= 0 && fseeko(from, at + static_cast<off_t>(size), SEEK_SET) == 0) {
                *checksum = *known;
                return size;
            }
        }
    }
    if (checksum) {
        static unsigned char block[65536];
        Content_Size moved = 0;
        while (moved < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<Content_Size>(size - moved, sizeof block));
            const std::size_t got = std::fread(block, 1, want, from);
            *checksum = Checksum_Update(*checksum, block, got);
            moved += got;
            if (got < want)
                break;
        }
        return moved;
    }
    const off_t end = sim_of(self).archive_size;
    if (size < sim_of(self).skip_from || size == 0 || end < 0)
        return 0;
    const off_t at = ftello(from);
    if (at < 0)
        return 0;
    const off_t left = end > at ? end - at : 0;
    const Content_Size moved = left < static_cast<off_t>(size) ? static_cast<Content_Size>(left) : size;
    return fseeko(from, at + moved, SEEK_SET) == 0 ? moved : 0;
}

}  // namespace

std::optional<std::string> link_target_path(std::string_view name, std::string_view target)
{
    std::vector<std::string_view> components;
    const auto split = [](std::string_view path, auto each) {
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t end = at;
            while (end < path.size() && !Is_Separator(path[end]))
                ++end;
            each(path.substr(at, end - at));
            at = end + 1;
        }
    };
    split(name, [&](std::string_view component) {
        if (!component.empty() && component != ".")
            components.push_back(component);
    });
    if (components.empty())
        return std::nullopt;
    components.pop_back();  // the link's own name
    bool outside = false;
    split(target, [&](std::string_view component) {
        if (component == "..") {
            // Never above the record's directory.
            if (components.size() <= 1)
                outside = true;
            else
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
    });
    if (outside || components.size() < 2)
        return std::nullopt;
    std::string path;
    for (const std::string_view component : components)
        (path += path.empty() ? "" : "\\") += component;
    return path;
}

SimWorld::SimWorld(unsigned name_rules)
    : base{.open_archive = open_archive,
           .make_directory = make_directory,
           .create_file = create_file,
           .copy_data = skip_data,
           .name_rules = name_rules,
           .output_closed = 0,
           .close_file = close_file,
           .make_link = dos(name_rules) ? nullptr : make_link,
           .make_hard_link = dos(name_rules) ? nullptr : make_hard_link,
           .set_directory_time = dos(name_rules) ? nullptr : set_directory_time,
           .free_space = nullptr,
           .update = 0,
           .enter_target = nullptr,
           .run_setup = nullptr,
           .reason = nullptr,
           .threads = nullptr},
      paths(new CreatedFiles(name_rules))
{
    static_assert(std::is_standard_layout_v<SimWorld>, "a World* must convert back");
}

SimWorld::~SimWorld() { delete paths; }

void SimWorld::expect(const std::vector<std::uint64_t> &keys)
{
    CreatedFiles *kept = new CreatedFiles(base.name_rules, keys);
    delete paths;
    paths = kept;
}

// --- CreatedFiles ---------------------------------------------------------

namespace {

constexpr std::uint64_t cut_bit = std::uint64_t{1} << 63;
constexpr std::uint64_t directory_bit = std::uint64_t{1} << 62;
constexpr std::uint64_t read_only_bit = std::uint64_t{1} << 61;
constexpr std::uint64_t held_bit = std::uint64_t{1} << 60;  // the slot is in use
constexpr std::uint64_t link_bit = std::uint64_t{1} << 59;    // a symbolic link
constexpr std::uint64_t shared_bit = std::uint64_t{1} << 58;  // a file of two names
constexpr std::uint64_t entry_bits = shared_bit - 1;

// FNV-1a over the bytes, then a finaliser that spreads them over the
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

// One path below the new directory, as the host keeps it: each prefix,
// from the first component below the directory to the whole name.
struct Prefix {
    std::uint64_t key;
    std::size_t end;    // of this prefix in the name
    bool cut;           // DOS cut a component of it
    bool last;          // the whole name
    std::uint64_t sum;  // the hash before done(), to go on from
};

NameFold fold_of(unsigned name_rules)
{
    return !(name_rules & QELPAK_RULES_FOLD_CASE) ? NameFold::exact
           : name_rules & QELPAK_RULES_WINDOWS    ? NameFold::fold_case
                                                  : NameFold::dos_8_3;
}

// Calls `step` with each prefix in turn while it returns true, from the
// component behind the separator at `at`, with `hash` and `cut` those of
// the prefix before it (`first`: there is none, the component is the first
// below the directory).
template <typename Step>
void each_prefix_from(std::string_view name, NameFold fold, std::size_t at, Hash hash, bool cut, bool first,
                      Step step)
{
    while (at < name.size()) {
        const std::size_t start = at + 1;
        std::size_t end = start;
        while (end < name.size() && !Is_Separator(name[end]))
            ++end;
        const std::string_view component = name.substr(start, end - start);
        if (!first)
            hash.add("/");
        first = false;
        if (fold == NameFold::dos_8_3) {
            const std::string kept = format::dos_short_name(component);
            cut = cut || kept != format::dos_upper_case(component);
            hash.add(kept);
        } else if (fold == NameFold::fold_case) {
            hash.add(format::windows_fold(component));
        } else {
            hash.add(component);
        }
        if (!step(Prefix{hash.done(), end, cut, end == name.size(), hash.value}))
            return;
        at = end;
    }
}

// The same from the first component below the directory.
template <typename Step> void each_prefix(std::string_view name, NameFold fold, Step step)
{
    std::size_t at = 0;
    while (at < name.size() && !Is_Separator(name[at]))
        ++at;
    each_prefix_from(name, fold, at, Hash{}, false, true, step);
}

}  // namespace

CreatedFiles::CreatedFiles(unsigned name_rules)
    : fold_(fold_of(name_rules)), slots_(1024, Slot{0, 0})
{
}

CreatedFiles::CreatedFiles(unsigned name_rules, const std::vector<std::uint64_t> &keys)
    : fold_(fold_of(name_rules)), kept_only_(true),
      filter_(std::bit_ceil(keys.size() / 8 + 1), 0), slots_(keys.size() / 3 * 4 + 16, Slot{0, 0})
{
    for (const std::uint64_t key : keys) {
        Slot &slot = find(key);
        if (slot.entry == 0)
            insert(key, held_bit);
    }
}

std::uint64_t CreatedFiles::key(unsigned name_rules, std::string_view name)
{
    std::uint64_t key = Hash{}.done();
    each_prefix(name, fold_of(name_rules), [&](const Prefix &prefix) {
        key = prefix.key;
        return true;
    });
    return key;
}

CreatedFiles::Slot &CreatedFiles::find(std::uint64_t hash)
{
    // The high bits of hash * size: an index below any size.
    const std::size_t size = slots_.size();
    std::size_t at = static_cast<std::size_t>(__extension__(static_cast<unsigned __int128>(hash) * size) >> 64);
    while (slots_[at].entry != 0 && slots_[at].hash != hash)
        at = at + 1 == size ? 0 : at + 1;
    return slots_[at];
}

bool CreatedFiles::maybe_kept(std::uint64_t hash) const
{
    // The low bits: the table indexes by the high ones.
    const std::size_t bit = static_cast<std::size_t>(hash) & (filter_.size() * 64 - 1);
    return !kept_only_ || ((filter_[bit / 64] >> (bit % 64)) & 1) != 0;
}

CreatedFiles::Slot &CreatedFiles::insert(std::uint64_t hash, std::uint64_t entry)
{
    if (kept_only_) {
        const std::size_t bit = static_cast<std::size_t>(hash) & (filter_.size() * 64 - 1);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    if ((used_ + 1) * 4 > slots_.size() * 3)
        grow();
    Slot &slot = find(hash);
    ++used_;
    slot = Slot{hash, entry | held_bit};
    return slot;
}

void CreatedFiles::grow()
{
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
    old.swap(slots_);
    for (const Slot &slot : old)
        if (slot.entry != 0)
            find(slot.hash) = slot;
}

template <typename Last> bool CreatedFiles::at_last_component(std::string_view name, Last last)
{
    // The walked directories that are still directories of this name:
    // the bytes up to each are the same, and a separator follows.
    // Mostly the walk goes one directory further down the same path.
    const std::string_view walked = walked_name_;
    const std::size_t deepest = walked_.empty() ? 0 : walked_.back().end;
    std::size_t kept = walked_.size();
    if (deepest >= name.size() || !Is_Separator(name[deepest]) ||
        name.substr(0, deepest) != walked.substr(0, deepest)) {
        std::size_t same = 0;
        const std::size_t common = std::min(name.size(), walked.size());
        while (same < common && name[same] == walked[same])
            ++same;
        kept = 0;
        while (kept < walked_.size() && walked_[kept].end <= same && walked_[kept].end < name.size() &&
               Is_Separator(name[walked_[kept].end]))
            ++kept;
        walked_.resize(kept);
    }
    walked_name_.assign(name);

    std::size_t at = 0;
    Hash hash;
    bool cut = false;
    if (kept > 0) {
        at = walked_.back().end;
        hash.value = walked_.back().hash;
        cut = walked_.back().cut;
    } else {
        while (at < name.size() && !Is_Separator(name[at]))
            ++at;
    }
    bool reached = false;
    each_prefix_from(name, fold_, at, hash, cut, kept == 0, [&](const Prefix &prefix) {
        if (prefix.last) {
            reached = true;
            last(prefix);
            return false;
        }
        // A directory: one made here, or (keeping only the entries' paths)
        // one not kept, which the walk made as it came down.
        bool directory = true;
        if (maybe_kept(prefix.key)) {
            const Slot &slot = find(prefix.key);
            directory = (slot.entry & directory_bit) != 0 || (slot.entry == 0 && kept_only_);
        }
        if (directory)
            walked_.push_back({prefix.end, prefix.sum, prefix.cut});
        return directory;
    });
    return reached;
}

CreatedFiles::Outcome CreatedFiles::create(std::string_view name, std::uint64_t index, bool whole,
                                           bool read_only)
{
    Outcome outcome;
    each_prefix(name, fold_, [&](const Prefix &prefix) {
        const bool directory = !prefix.last || whole;
        if (directory && !maybe_kept(prefix.key))
            return true;  // no file is ever made here
        Slot &slot = find(prefix.key);
        const std::uint64_t made =
            index | (prefix.cut ? cut_bit : 0) | (directory ? directory_bit : read_only ? read_only_bit : 0);
        if (slot.entry == 0 && kept_only_ && directory)
            return true;  // no file is ever made here
        if ((slot.entry & entry_bits) == 0) {
            // New: made for this entry.
            if (slot.entry == 0)
                insert(prefix.key, made);
            else
                slot.entry = made | held_bit;
            return true;
        }
        const bool is_directory = (slot.entry & directory_bit) != 0;
        outcome.other = slot.entry & entry_bits;
        outcome.cut = prefix.cut || (slot.entry & cut_bit) != 0;
        if (directory && is_directory) {
            outcome.other = 0;
            outcome.cut = false;
            return true;  // there already
        }
        if (directory) {
            outcome.kind = Outcome::Kind::file_in_the_way;
            outcome.parent_length = prefix.end;
            return false;
        }
        if (is_directory) {
            outcome.kind = Outcome::Kind::directory_in_the_way;
            outcome.parent_length = prefix.end;
            return false;
        }
        if ((slot.entry & read_only_bit) != 0) {
            outcome.kind = Outcome::Kind::read_only;  // left as it was
            return false;
        }
        outcome.kind = Outcome::Kind::replaced;
        slot.entry = made | held_bit;
        return false;
    });
    return outcome;
}

int CreatedFiles::make_directory(std::string_view name, std::uint64_t index)
{
    int result = -1;
    at_last_component(name, [&](const Prefix &prefix) {
        if (!maybe_kept(prefix.key)) {
            result = 0;  // a directory not kept
            return;
        }
        Slot &slot = find(prefix.key);
        if ((slot.entry & entry_bits) != 0) {
            result = (slot.entry & directory_bit) != 0 ? 1 : -1;
        } else {
            if (slot.entry != 0)
                slot.entry = index | (prefix.cut ? cut_bit : 0) | directory_bit | held_bit;
            else if (!kept_only_)
                insert(prefix.key, index | (prefix.cut ? cut_bit : 0) | directory_bit);
            result = 0;
        }
    });
    return result;
}

namespace {

// Why a file cannot be written under the name of `slot` (0: it can): the
// host's refusals of what is there.
int refusal_of(std::uint64_t entry)
{
    if ((entry & entry_bits) == 0)
        return 0;  // nothing made there
    if (entry & directory_bit)
        return EISDIR;
    if (entry & link_bit)
        return ELOOP;  // not a regular file
    if (entry & read_only_bit)
        return EACCES;  // left as it was
    if (entry & shared_bit)
        return EMLINK;  // a second name would see the new content
    return 0;
}

}  // namespace

bool CreatedFiles::create_file(std::string_view name, std::uint64_t index)
{
    int why = ENOTDIR;
    pending_ = false;
    at_last_component(name, [&](const Prefix &prefix) {
        Slot &slot = find(prefix.key);
        const std::uint64_t made = index | (prefix.cut ? cut_bit : 0);
        why = refusal_of(slot.entry);
        if (why == 0) {
            pending_ = true;
            pending_hash_ = prefix.key;
            pending_before_ = slot.entry == 0 ? held_bit : slot.entry;
            if (slot.entry == 0)
                insert(prefix.key, made);
            else
                slot.entry = made | held_bit;  // new, or replaced
        }
    });
    if (why)
        errno = why;
    return why == 0;
}

void CreatedFiles::drop_file()
{
    if (!pending_)
        return;
    pending_ = false;
    // A slot is never removed: one of no entry is a path not made.
    find(pending_hash_).entry = pending_before_;
}

bool CreatedFiles::make_link(std::string_view name, std::uint64_t index)
{
    int why = ENOTDIR;
    pending_ = false;
    at_last_component(name, [&](const Prefix &prefix) {
        Slot &slot = find(prefix.key);
        if ((slot.entry & entry_bits) != 0 && (slot.entry & directory_bit) != 0) {
            why = EISDIR;
            return;
        }
        why = 0;
        const std::uint64_t made = index | link_bit | (prefix.cut ? cut_bit : 0);
        if (slot.entry == 0)
            insert(prefix.key, made);
        else
            slot.entry = made | held_bit;  // in place of a file or link
    });
    if (why)
        errno = why;
    return why == 0;
}

bool CreatedFiles::is_file(std::string_view name)
{
    bool file = false;
    at_last_component(name, [&](const Prefix &prefix) {
        if (!maybe_kept(prefix.key))
            return;
        const std::uint64_t entry = find(prefix.key).entry;
        file = (entry & entry_bits) != 0 && (entry & (directory_bit | link_bit)) == 0;
    });
    return file;
}

bool CreatedFiles::is_directory(std::string_view name)
{
    bool directory = false;
    at_last_component(name, [&](const Prefix &prefix) {
        if (!maybe_kept(prefix.key))
            return;  // not known: never taken as made
        const std::uint64_t entry = find(prefix.key).entry;
        directory = (entry & entry_bits) != 0 && (entry & directory_bit) != 0;
    });
    return directory;
}

bool CreatedFiles::make_hard_link(std::string_view name, std::string_view existing, std::uint64_t index,
                                  bool copy)
{
    pending_ = false;
    std::uint64_t existing_key = 0;
    std::uint64_t existing_entry = 0;
    at_last_component(existing, [&](const Prefix &prefix) {
        if (!maybe_kept(prefix.key))
            return;
        existing_key = prefix.key;
        existing_entry = find(prefix.key).entry;
    });
    if ((existing_entry & entry_bits) == 0 || (existing_entry & (directory_bit | link_bit)) != 0) {
        errno = ENOENT;
        return false;
    }
    int why = ENOTDIR;
    at_last_component(name, [&](const Prefix &prefix) {
        if (prefix.key == existing_key) {
            why = EEXIST;
            return;
        }
        Slot &slot = find(prefix.key);
        why = refusal_of(slot.entry);
        if (why)
            return;
        const std::uint64_t made = index | (prefix.cut ? cut_bit : 0) |
                                   (copy ? 0 : shared_bit | (existing_entry & read_only_bit));
        if (slot.entry == 0)
            insert(prefix.key, made);
        else
            slot.entry = made | held_bit;
    });
    if (why) {
        errno = why;
        return false;
    }
    if (!copy)
        find(existing_key).entry |= shared_bit;
    return true;
}

void CreatedFiles::make_read_only(std::string_view name)
{
    at_last_component(name, [&](const Prefix &prefix) {
        Slot &slot = find(prefix.key);
        if ((slot.entry & entry_bits) != 0 && (slot.entry & directory_bit) == 0)
            slot.entry |= read_only_bit;
    });
}

std::string dos_path(std::string_view name) { return format::dos_short_path(name); }

}  // namespace qelpak::sim
