// Build and test step: the masked SHA-256 digests of the built stubs, the
// identity by which `qelpak verify` knows a stub of ours (stub_identity.hpp).
//
//   stub_digest SYSTEM=STUB...                print "DIGEST  SYSTEM  BYTES" for each,
//                                             and "decodes CODEC" for a stub that does
//   stub_digest --check SYSTEM=STUB...        fail unless every digest is listed
//   stub_digest --append LIST VERSION SYSTEM=STUB...
//                                             append the digests LIST lacks,
//                                             with the current walk
#include "format/sfx_file.hpp"
#include "format/stub_identity.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fmt = qelpak::format;

struct Stub {
    std::string system;
    std::string path;
    std::string digest;
    std::size_t size = 0;
    std::uint32_t codecs = 0;
};

Stub digest_of(const std::string &argument)
{
    const auto equals = argument.find('=');
    if (equals == std::string::npos)
        throw fmt::FormatError("'" + argument + "': give a stub as SYSTEM=FILE");
    Stub stub;
    stub.system = argument.substr(0, equals);
    stub.path = argument.substr(equals + 1);
    std::ifstream in(stub.path, std::ios::binary);
    std::vector<char> bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || bytes.empty())
        throw fmt::FormatError("cannot read the stub '" + stub.path + "'");
    stub.size = bytes.size();
    const auto kind = fmt::target_named(stub.system);
    if (!kind)
        throw fmt::FormatError("'" + stub.system + "': a stub is for " + fmt::target_names());
    const fmt::Executable exe = fmt::read_executable(bytes);
    if (exe.kind != *kind)
        throw fmt::FormatError("the " + stub.system + " stub '" + stub.path + "' is " +
                               exe.system + ", not a " + stub.system + " stub");
    stub.digest = fmt::sha256_hex(fmt::masked_image(bytes));
    stub.codecs = fmt::decoded_codecs(bytes, fmt::data_offset_field(bytes));
    // A decoding stub decodes one of its row's codecs (format/systems.hpp).
    bool known = false;
    for (const fmt::DecodingStub &decoding : fmt::system_of(*kind)->decoding)
        known = known || (decoding.codec != 0 && stub.codecs == QELPAK_CODEC_BIT(decoding.codec));
    if (stub.codecs != 0 && !known)
        throw fmt::FormatError("the " + stub.system + " stub '" + stub.path + "' decodes " +
                               fmt::codec_words(stub.codecs) + ", which is not its system's codec");
    return stub;
}

// " decodes zstd" for a stub that decodes, as the list's lines end.
std::string decodes(std::uint32_t codecs)
{
    return codecs == 0 ? "" : "  decodes " + fmt::codec_words(codecs);
}

std::string line_of(const Stub &stub)
{
    return stub.digest + "  " + stub.system + "  " + std::to_string(stub.size);
}

int check(const std::vector<Stub> &stubs)
{
    int status = 0;
    for (const Stub &stub : stubs) {
        if (const fmt::ListedStub *listed = fmt::listed_stub(stub.digest)) {
            // The stubs this source builds run its walk, whatever the
            // line of an earlier build of the same bytes said.
            if (listed->codecs != stub.codecs) {
                std::cerr << "stub_digest: the " << stub.system << " stub " << stub.path << " decodes "
                          << (stub.codecs ? fmt::codec_words(stub.codecs) : "nothing")
                          << ", but its line in src/format/stub_digests.txt says "
                          << (listed->codecs ? fmt::codec_words(listed->codecs) : "nothing")
                          << ": correct the line.\n";
                status = 1;
                continue;
            }
            if (fmt::walk_of(*listed) == fmt::current_walk) {
                std::cout << "listed: " << line_of(stub) << decodes(stub.codecs) << '\n';
                continue;
            }
            std::cerr << "stub_digest: the " << stub.system << " stub " << stub.path
                      << " is listed with walk " << listed->walk << ", but this source's walk is "
                      << fmt::current_walk << ": correct its line in src/format/stub_digests.txt.\n";
            status = 1;
            continue;
        }
        std::cerr << "stub_digest: the " << stub.system << " stub " << stub.path << " ("
                  << stub.size << " bytes, masked SHA-256 " << stub.digest
                  << ") is not in src/format/stub_digests.txt.\n";
        status = 1;
    }
    if (status)
        std::cerr << "The stubs' bytes change with every change to the extractor (src/extractor,\n"
                     "src/platform) or to how it is built, and a later qelpak knows a stub by\n"
                     "its listed digest.  Run scripts/stub-digests.sh, which appends the current\n"
                     "stubs' digests to src/format/stub_digests.txt, and commit the list with\n"
                     "the change.\n";
    return status;
}

int append(const std::string &list, const std::string &version, const std::vector<Stub> &stubs)
{
    std::ifstream in(list);
    if (!in)
        throw fmt::FormatError("cannot read '" + list + "'");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> listed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        listed.push_back(line.substr(0, line.find_first_of(" \t")));
    std::ofstream out(list, std::ios::app);
    if (!text.empty() && text.back() != '\n')
        out << '\n';
    for (const Stub &stub : stubs) {
        if (std::find(listed.begin(), listed.end(), stub.digest) != listed.end()) {
            std::cout << "already listed: " << line_of(stub) << '\n';
            continue;
        }
        out << line_of(stub) << "  qelpak " << version << "  walk " << fmt::current_walk
            << decodes(stub.codecs) << '\n';
        listed.push_back(stub.digest);
        std::cout << "appended: " << line_of(stub) << decodes(stub.codecs) << '\n';
    }
    out.close();
    if (!out)
        throw fmt::FormatError("cannot write '" + list + "'");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string mode;
        std::string list, version;
        if (!args.empty() && (args[0] == "--check" || args[0] == "--append")) {
            mode = args[0];
            args.erase(args.begin());
        }
        if (mode == "--append") {
            if (args.size() < 2)
                throw fmt::FormatError("--append needs LIST and VERSION");
            list = args[0];
            version = args[1];
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.empty()) {
            std::cerr << "usage: stub_digest [--check | --append LIST VERSION] SYSTEM=STUB...\n";
            return 2;
        }
        std::vector<Stub> stubs;
        for (const std::string &arg : args)
            stubs.push_back(digest_of(arg));
        if (mode == "--check")
            return check(stubs);
        if (mode == "--append")
            return append(list, version, stubs);
        for (const Stub &stub : stubs)
            std::cout << line_of(stub) << decodes(stub.codecs) << '\n';
        return 0;
    } catch (const fmt::FormatError &e) {
        std::cerr << "stub_digest: " << e.what() << '\n';
        return 1;
    }
}
