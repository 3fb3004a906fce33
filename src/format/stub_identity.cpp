/*
 * Identifies a stub by two tests on its masked image: equality with a carried image, and a lookup
 * of its SHA-256 digest among the listed ones. Both identify_stub overloads work out where the
 * image, its data_offset field and the gap lie, then drive one Identifier: the image's pieces in
 * order, the gap, and finish once at the end. Both sides of the comparison are masked at the
 * places patched_fields gives, so an offset patched into a file does not change its identity. The
 * walk functions then say what a stub of a given walk does, or would have taken.
 */
#include "stub_identity.hpp"

#include "names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace qelpak::format {

namespace {

// One digest over bytes that come in any number of pieces: update as often as needed, then hex
// once, because EVP_DigestFinal_ex ends the computation and the context is not started again.
class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw FormatError("cannot compute a SHA-256 digest: the crypto library failed");
    }

    void update(std::span<const char> bytes)
    {
        if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
            throw FormatError("cannot compute a SHA-256 digest: the crypto library failed");
    }

    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1)
            throw FormatError("cannot compute a SHA-256 digest: the crypto library failed");
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int k = 0; k < size; ++k) {
            // The high half goes first, so the byte 0xA7 becomes "a7" and the 32 bytes of a digest
            // become 64 characters.
            text.push_back(digits[digest[k] >> 4]);
            text.push_back(digits[digest[k] & 0xF]);
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context_;
};

// Takes the image in pieces, from its first byte on, and then the gap:
// the image is masked, hashed and compared with the carried stubs of its
// size as it comes, so that a large image is never held whole.
class Identifier {
  public:
    // Keeps a masked copy of each carried stub whose size equals image_end. The equal size matters
    // twice: it makes a match of all pieces a match of the whole image, and it keeps the
    // comparison in image() inside the candidate.
    Identifier(std::uint64_t image_end, std::uint64_t field, bool extension,
               std::span<const std::span<const char>> carried, GapTable table = {})
        : image_end_(image_end), field_(field), extension_(extension), table_(table)
    {
        for (const auto &stub : carried) {
            if (stub.size() != image_end)
                continue;
            try {
                candidates_.push_back(masked_image(stub));
            } catch (const FormatError &) {
                // A carried image without its one marker matches nothing.
            }
        }
    }

    // Pieces must come in order without holes, since position_ is both the file offset of this
    // piece and the place in each candidate it is compared with.
    void image(std::span<const char> bytes)
    {
        std::vector<char> masked(bytes.begin(), bytes.end());
        const auto unpatched = encode_size(unpatched_offset);
        const auto mask = [&](std::uint64_t at) {
            // The bounds are checked for each byte because a field can straddle two pieces: with a
            // first piece of 65536 bytes, a field at 65534 has two bytes masked there and the rest
            // in the next piece.
            for (std::size_t k = 0; k < unpatched.size(); ++k)
                if (at + k >= position_ && at + k < position_ + masked.size())
                    masked[at + k - position_] = unpatched[k];
        };
        for (const std::size_t at : patched_fields(field_, extension_))
            mask(at);
        sha_.update(masked);
        // A candidate is dropped at its first differing piece, so those left at the end equal the
        // image throughout.
        std::erase_if(candidates_, [&](const std::vector<char> &candidate) {
            return !std::equal(masked.begin(), masked.end(),
                               candidate.begin() + static_cast<std::ptrdiff_t>(position_));
        });
        position_ += masked.size();
    }

    void gap(std::span<const char> bytes)
    {
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            // identity_.gap still holds the count before this piece, which makes it the base for
            // offsets: an image end of 40000, 100 gap bytes taken and k = 5 give 40105.
            const std::uint64_t at = image_end_ + identity_.gap + k;
            if (bytes[k] != 0 && !table_.holds(at) && identity_.gap_nonzero++ == 0)
                identity_.first_nonzero = at;
        }
        identity_.gap += bytes.size();
    }

    // To be called once, as it ends the digest. A carried match wins over a listed one and counts
    // as made by this version; with neither, the digest is still filled in and the source stays
    // unknown.
    StubIdentity finish()
    {
        identity_.digest = sha_.hex();
        if (!candidates_.empty()) {
            identity_.source = StubIdentity::Source::carried;
            identity_.made_by = qelpak_version();
            identity_.walk = current_walk;
        } else if (const ListedStub *listed = listed_stub(identity_.digest)) {
            identity_.source = StubIdentity::Source::listed;
            identity_.made_by = listed->made_by;
            identity_.walk = walk_of(*listed);
        }
        return identity_;
    }

  private:
    std::uint64_t image_end_;
    std::uint64_t field_;
    bool extension_;
    GapTable table_;
    // Image bytes taken so far.
    std::uint64_t position_ = 0;
    std::vector<std::vector<char>> candidates_;
    Sha256 sha_;
    StubIdentity identity_;
};

}  // namespace

std::string sha256_hex(std::span<const char> bytes)
{
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

std::vector<char> masked_image(std::span<const char> stub)
{
    std::vector<char> masked(stub.begin(), stub.end());
    // What the build compiled in (the extension's magic, length, version
    // and the builder's version) stays.
    const std::size_t field = data_offset_field(masked);
    const auto unpatched = encode_size(unpatched_offset);
    for (const std::size_t at : patched_fields(field, has_extension(masked, field)))
        std::copy(unpatched.begin(), unpatched.end(), masked.begin() + static_cast<std::ptrdiff_t>(at));
    return masked;
}

// A number without a case gives a StubWalk with number 0, for which known() is false. Walks 1 to 3
// leave `trees` at its default of false.
StubWalk stub_walk(int number)
{
    switch (number) {
    case 1:
        return {1, false, false};
    case 2:
        return {2, true, false};
    case 3:
        return {3, true, true};
    case current_walk:
        return {current_walk, true, true, true};
    default:
        return {};
    }
}

bool lies_below_a_subfolder(std::string_view name)
{
    const auto first = name.find_first_of("\\/");
    // The first test also guards the second search: npos + 1 would wrap to 0 and search from the
    // start. "APP/SUB/A" has separators at 3 and 7 and passes; "APP/A" has one and does not.
    return first != std::string_view::npos && name.find_first_of("\\/", first + 1) != std::string_view::npos;
}

// Replaces the components that only later walks refuse with "_" and puts the result to today's
// checks. It does not test whether today's rules refuse `name` as it stands; a name they accept is
// taken here too.
bool earlier_walk_takes(const char *directory, std::string_view name, unsigned rules)
{
    if (rules & QELPAK_RULES_WINDOWS)
        return false;
#ifdef QELPAK_RULES_DOS_NAMES
    rules &= ~unsigned{QELPAK_RULES_DOS_NAMES};  // DOS's own rules on names came with walk 3
#endif
    // Each such component made harmless: what is left is what the
    // earlier walk judged, by the rules it shares with today's.
    std::string judged;
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(name.find_first_of("\\/", at), name.size());
        const std::string_view component = name.substr(at, end - at);
        const std::size_t dots = component.find_first_not_of('.');
        // The component must hold a dot: one made of spaces alone is left as it is.
        const bool dots_and_spaces =
            !component.empty() && component.find_first_not_of(". ") == std::string_view::npos &&
            component.find('.') != std::string_view::npos;
        // `dots` is the index of the first character that is not a dot. "..  " gives 2 with only
        // spaces behind it, so it stays and is refused below; ". ." gives 1 with a dot further on,
        // and " .." gives 0, so both become "_".
        const bool dots_then_spaces =
            dots != 0 && (dots == std::string_view::npos ||
                          component.find_first_not_of(' ', dots) == std::string_view::npos);
        if (dots_and_spaces && !dots_then_spaces) {
            judged += '_';
        } else {
            judged += component;
        }
        if (end == name.size())
            break;
        // The separator is kept as written, so the judged name has the same components in the same
        // places.
        judged += name[end];
        at = end + 1;
    }
    return directory ? !Is_Unsafe_Entry_Name(directory, judged.c_str(), rules)
                     : !Is_Unsafe_Directory_Name(judged.c_str(), rules);
}

const ListedStub *listed_stub(std::string_view digest)
{
    for (const ListedStub &stub : listed_stubs())
        if (stub.digest == digest)
            return &stub;
    return nullptr;
}

bool is_listed(std::string_view digest) { return listed_stub(digest) != nullptr; }

int walk_of(const ListedStub &stub)
{
    if (stub.walk != 0)
        return stub.walk;
    return stub.made_by == qelpak_version() ? current_walk : 0;
}

StubIdentity identify_stub(std::istream &in, const std::string &shown, const SfxFile &sfx,
                           std::span<const std::span<const char>> carried, GapTable table)
{
    // Without the image's extent there is nothing to compare, and no gap.
    if (!sfx.image_size || *sfx.image_size > sfx.file_size)
        return {};
    const std::uint64_t image_end = *sfx.image_size;
    const std::uint64_t field = sfx.marker_offset + QELPAK_MARKER_SIZE;
    // A data_offset past the file's end is cut to the file's size, so the loop below never asks
    // for bytes behind it.
    const std::uint64_t gap_end = std::min<std::uint64_t>(sfx.data_offset, sfx.file_size);
    in.clear();
    in.seekg(0);

    Identifier identifier(image_end, field, sfx.has_extension, carried, table);
    // One block, no larger than what is read.
    std::vector<char> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(image_end, gap_end), 1 << 16)));
    std::uint64_t position = 0;
    // The larger of the two ends counts: where data_offset lies inside the image, the image is
    // still read whole and the gap stays empty.
    while (position < std::max(image_end, gap_end)) {
        // The image's last block ends at its end, so the gap starts a block.
        const std::uint64_t stop = position < image_end ? image_end : gap_end;
        // For an image of 70000 bytes and a gap up to 80000, the reads are 65536, 4464 and 10000
        // bytes.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), stop - position));
        in.read(block.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got != want)
            throw FormatError("cannot read " + shown +
                              (in.bad() ? std::string(": ") + std::strerror(errno)
                                        : std::string(": it ended while its stub was read")));
        const std::span<const char> bytes(block.data(), got);
        if (position < image_end)
            identifier.image(bytes);
        else
            identifier.gap(bytes);
        position += got;
    }
    return identifier.finish();
}

StubIdentity identify_stub(std::span<const char> stub, std::span<const std::span<const char>> carried)
{
    const auto image_end = image_size(stub);
    if (!image_end || *image_end > stub.size())
        return {};
    const std::size_t field = data_offset_field(stub);
    const auto end = static_cast<std::size_t>(*image_end);
    if (field + QELPAK_SIZE_FIELD > end)
        return {};  // the field lies behind the image, where the program does not read it
    // No GapTable is passed, so every byte behind the image that is not zero counts.
    Identifier identifier(end, field, has_extension(stub.first(end), field), carried);
    identifier.image(stub.first(end));
    identifier.gap(stub.subspan(end));
    return identifier.finish();
}

}  // namespace qelpak::format
