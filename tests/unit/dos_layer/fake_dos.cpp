#include "fake_dos.hpp"

#include "platform/dos/dos_services.h"

#include <algorithm>
#include <cstring>

namespace qelpak::dos_test {
std::map<unsigned short, FakeFile> files;
}

using qelpak::dos_test::files;

extern "C" int Dos_Read(unsigned short handle, void *data, unsigned size, unsigned *done)
{
    auto &file = files.at(handle);
    ++file.reads;
    std::size_t end = std::min(file.bytes.size(), file.position + size);
    if (file.readable && end > *file.readable)
        return 1;
    *done = static_cast<unsigned>(end > file.position ? end - file.position : 0);
    std::memcpy(data, file.bytes.data() + std::min(file.position, file.bytes.size()), *done);
    file.position += *done;
    return 0;
}

extern "C" int Dos_Write(unsigned short handle, const void *data, unsigned size, unsigned *done)
{
    auto &file = files.at(handle);
    ++file.writes;
    file.largest_write = std::max<std::size_t>(file.largest_write, size);
    std::size_t room = file.capacity ? *file.capacity - std::min(*file.capacity, file.position) : size;
    *done = static_cast<unsigned>(std::min<std::size_t>(size, room));
    file.bytes.replace(file.position, *done, static_cast<const char *>(data), *done);
    file.position += *done;
    return 0;
}

extern "C" int Dos_Seek(unsigned short handle, dword offset)
{
    files.at(handle).position = offset;
    return 0;
}

extern "C" int Dos_Tell(unsigned short handle, dword *offset)
{
    *offset = static_cast<dword>(files.at(handle).position);
    return 0;
}

extern "C" int Dos_Close(unsigned short handle)
{
    auto &file = files.at(handle);
    file.closed = true;
    return file.close_fails ? 1 : 0;
}
