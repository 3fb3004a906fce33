// DOS's file services for the host tests of the DOS stream layer: each
// handle is a file in memory, which can be made to fail.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelpak::dos_test {

struct FakeFile {
    std::string bytes;
    std::size_t position = 0;
    // Reads fail (carry set) once they would pass this many bytes.
    std::optional<std::size_t> readable;
    // Writes stop short here, as on a full disk.
    std::optional<std::size_t> capacity;
    bool close_fails = false;
    bool tell_fails = false;
    bool closed = false;
    std::string name;  // as created
    bool deleted = false;  // by Dos_Delete of its name
    // What Dos_Set_File_Time gave it, and whether it was open then.
    std::optional<unsigned> date_time;
    bool timed_while_open = false;
    // Writes made after the time was set (DOS would time the file anew).
    int writes_after_time = 0;
    int reads = 0;   // DOS calls made
    int writes = 0;
    std::size_t largest_write = 0;
};

// Handle 1 is standard output.  Cleared by each test.
extern std::map<unsigned short, FakeFile> files;

// Dos_Create's files get handles from 10 up, in this map as well.
// Dos_Set_Attributes records each call, and whether the file of that name
// was closed by then; it fails where `set_attributes_fails` says so.
struct AttributeCall {
    std::string name;
    unsigned attributes;
    bool file_closed;
};
extern std::vector<AttributeCall> attribute_calls;
extern bool set_attributes_fails;
extern bool set_time_fails;
extern bool delete_fails;

// What Dos_Free_Space reports; nullopt: the drive is not there.
struct Room {
    unsigned free_clusters;
    unsigned cluster_bytes;
};
extern std::optional<Room> room;

}  // namespace qelpak::dos_test
