/*
 * Each service acts on the shared map of handles, recording what was asked of it, and returns 0
 * for success or 1 for failure. Tests set the failure switches beforehand and inspect the records
 * afterwards. Handles are looked up with at(), so one that was neither created nor put in the map
 * throws instead of returning an error.
 */
#include "fake_dos.hpp"

#include "platform/dos/dos_services.h"

#include <algorithm>
#include <cstring>

namespace qelpak::dos_test {
std::map<unsigned short, FakeFile> files;
std::vector<AttributeCall> attribute_calls;
bool set_attributes_fails = false;
bool set_time_fails = false;
bool delete_fails = false;
std::optional<Room> room;
}

using namespace qelpak::dos_test;

extern "C" int Dos_Read(unsigned short handle, void *data, unsigned size, unsigned *done)
{
    auto &file = files.at(handle);
    ++file.reads;
    std::size_t end = std::min(file.bytes.size(), file.position + size);
    // A read crossing the limit fails whole: the position stays and `done` is not set, though the
    // call has been counted.
    if (file.readable && end > *file.readable)
        return 1;
    *done = static_cast<unsigned>(end > file.position ? end - file.position : 0);
    // After a seek past the end the position exceeds the size; the min keeps the source pointer
    // inside the string while zero bytes are copied.
    std::memcpy(data, file.bytes.data() + std::min(file.position, file.bytes.size()), *done);
    file.position += *done;
    return 0;
}

extern "C" int Dos_Write(unsigned short handle, const void *data, unsigned size, unsigned *done)
{
    auto &file = files.at(handle);
    ++file.writes;
    file.largest_write = std::max<std::size_t>(file.largest_write, size);
    // A full disk shows only as a short count, still returning 0: with capacity 70010 and position
    // 70000, a write of 100 stores 10. The inner min stops the subtraction from wrapping once the
    // position is past the capacity.
    std::size_t room = file.capacity ? *file.capacity - std::min(*file.capacity, file.position) : size;
    *done = static_cast<unsigned>(std::min<std::size_t>(size, room));
    file.bytes.replace(file.position, *done, static_cast<const char *>(data), *done);
    file.position += *done;
    if (file.date_time)
        ++file.writes_after_time;
    return 0;
}

extern "C" int Dos_Seek(unsigned short handle, dword offset)
{
    files.at(handle).position = offset;
    return 0;
}

extern "C" int Dos_Tell(unsigned short handle, dword *offset)
{
    if (files.at(handle).tell_fails)
        return 1;
    *offset = static_cast<dword>(files.at(handle).position);
    return 0;
}

extern "C" int Dos_Close(unsigned short handle)
{
    auto &file = files.at(handle);
    file.closed = true;
    return file.close_fails ? 1 : 0;
}

extern "C" int Dos_Create(const char *path, unsigned short *handle)
{
    unsigned short next = 10;
    while (files.count(next))
        ++next;
    // Closed files keep their entries, so a second create gets 11, not 10 again.
    files[next].name = path;
    *handle = next;
    return 0;
}

extern "C" int Dos_Set_Attributes(const char *path, unsigned attributes)
{
    // Stays false for an unknown name; if several handles share the name, the highest one decides.
    bool closed = false;
    for (const auto &[handle, file] : files)
        if (file.name == path)
            closed = file.closed;
    attribute_calls.push_back({path, attributes, closed});
    return set_attributes_fails ? 1 : 0;
}

extern "C" int Dos_Delete(const char *path)
{
    if (delete_fails)
        return 1;
    // Only marks the file, leaving its bytes to inspect; an unknown name also succeeds.
    for (auto &[handle, file] : files)
        if (file.name == path)
            file.deleted = true;
    return 0;
}

extern "C" int Dos_Set_File_Time(unsigned short handle, dword date_time)
{
    auto &file = files.at(handle);
    if (set_time_fails)
        return 1;
    file.date_time = date_time;
    file.timed_while_open = !file.closed;
    return 0;
}

extern "C" int Dos_Free_Space(dword *free_clusters, dword *cluster_bytes)
{
    if (!room)
        return 1;
    *free_clusters = room->free_clusters;
    *cluster_bytes = room->cluster_bytes;
    return 0;
}

// The rest of what the DOS world calls, unused by these tests.
extern "C" int Dos_Open(const char *, unsigned short *) { return 1; }
extern "C" int Dos_Make_Directory(const char *) { return 1; }
extern "C" int Dos_Get_Attributes(const char *, unsigned *) { return 1; }
extern "C" unsigned Dos_Major_Version(void) { return 2; }
extern "C" byte Dos_Peek(unsigned short, unsigned short) { return 0; }
