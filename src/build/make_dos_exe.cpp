// Build step: wraps the DOS stub's flat image in its MZ header.
//   make_dos_exe IMAGE EXE
#include "format/sfx_file.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_dos_exe IMAGE EXE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (!in || image.empty()) {
        std::cerr << "make_dos_exe: cannot read " << argv[1] << '\n';
        return 1;
    }
    try {
        const std::string exe = qelpak::format::dos_executable(image);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(exe.data(), static_cast<std::streamsize>(exe.size()));
        out.close();
        if (!out) {
            std::cerr << "make_dos_exe: cannot write " << argv[2] << '\n';
            return 1;
        }
    } catch (const qelpak::format::FormatError &e) {
        std::cerr << "make_dos_exe: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
