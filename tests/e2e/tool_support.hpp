// Helpers for tests that drive the qelpak tool: running it, and writing
// archives and self-extracting files by hand.
#pragma once

#include "format/archive.hpp"
#include "support.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace qelpak::e2e {

// `qelpak ARGS...` run in `cwd`.
inline Outcome qelpak(const std::vector<std::string> &args, const fs::path &cwd)
{
    std::vector<std::string> argv{"qelpak"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run({tool_path(), argv, cwd, {}, {}});
}

// "key:   value" lines of `qelpak info`, keyed by what comes before the colon.
inline std::map<std::string, std::string> info_fields(const std::string &out)
{
    std::map<std::string, std::string> fields;
    for (const std::string &line : split_lines(out)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// A folder `name` under `root` holding `files` (name -> content).
inline fs::path make_folder(const fs::path &root, const std::string &name,
                            const std::map<std::string, std::string> &files)
{
    const fs::path path = root / name;
    fs::create_directories(path);
    for (const auto &[file, content] : files)
        write_bytes(path / file, content);
    return path;
}

// The entry table create writes (or of `format`: attach's writes no
// modes) for the archive under `directory` of `files`, each row its
// content's checksum, its mode and its record checksum, and the empty
// directories' stored names.
inline std::string table_of(const std::string &directory, const std::vector<StoredFile> &files,
                            const std::vector<std::string> &directories = {},
                            const format::TableFormat &format = {})
{
    std::vector<format::TableEntry> rows;
    for (const StoredFile &file : files) {
        rows.push_back({format::checksum_of(file.content), file.mode,
                        format::record_checksum(file.name, static_cast<std::uint32_t>(file.content.size()))});
        rows.back().size = file.content.size();  // where the format has the column
    }
    return format::encode_entry_table(format, directory, rows, directories);
}

// The table and directory section create writes for a tree whose every
// time is `time` (create --mtime): rows of checksum, mode, record
// checksum, size and time, the empty directories, then the section timing
// the record's directory and `made` (every directory inside it the run
// makes, in byte order), with run flags `flags`.
inline std::string tree_table_of(const std::string &directory, const std::vector<StoredFile> &files,
                                 const std::vector<std::string> &empty, const std::vector<std::string> &made,
                                 Entry_Time time, std::uint32_t flags = 0)
{
    std::vector<format::TableEntry> rows;
    for (const StoredFile &file : files) {
        format::TableEntry row{format::checksum_of(file.content), file.mode,
                               format::record_checksum(file.name, static_cast<std::uint32_t>(file.content.size()))};
        row.size = file.content.size();
        row.time = time;
        rows.push_back(row);
    }
    std::vector<format::TimedDirectory> timed{{directory, time}};
    for (const std::string &name : made)
        timed.push_back({name, time});
    return format::encode_entry_table(format::TableFormat::for_tree(false, false, false), directory, rows, empty) +
           format::encode_directory_section(flags, timed);
}

// What create writes behind the stub for `entries` files all in the one
// directory `directory`: the bytes of its entry table, and of the
// directory section that times the directory.
inline std::uint64_t created_table_size(std::size_t entries)
{
    return format::entry_table_size(format::TableFormat::for_tree(false, false, false), entries, 0);
}
inline std::uint64_t created_section_size(const std::string &directory)
{
    const std::vector<format::TimedDirectory> timed{{directory, {}}};
    return format::directory_section_size(timed);
}

// The first bytes of a file that create or attach made with the built
// Linux stub: the stub, its table slot pointing right behind it, `table`,
// `padding` zero bytes, and data_offset pointing behind those.
inline std::string stub_with_table(const std::string &table, std::size_t padding = 0)
{
    std::string stub = read_bytes(sfx_path());
    const std::span<char> bytes(stub.data(), stub.size());
    const std::size_t field = format::data_offset_field(bytes);
    format::patch_data_offset(bytes, static_cast<std::uint32_t>(stub.size() + table.size() + padding));
    format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_TABLE_AT,
                                 static_cast<std::uint32_t>(stub.size()));
    return stub + table + std::string(padding, '\0');
}

// For Command::while_running: waits until a file whose name starts with
// `prefix` appears in `dir`, stops the process `pid` (SIGSTOP), runs
// `action` while the file is there and the process stands still, and lets
// it go on (SIGCONT).  False, without running `action`, when the process
// ended first, the file was gone again by the time it stood still, or none
// appeared within 20 seconds.
inline bool while_stopped_at_file(pid_t pid, const fs::path &dir, const std::string &prefix,
                                  const std::function<void()> &action)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto present = [&] {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(prefix))
                return true;
        return false;
    };
    auto ended = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    // Looked for often: the file may be there for a fraction of a second.
    while (!present()) {
        if (ended() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGSTOP);
    // Stopped once waitid says so; it may have ended meanwhile instead.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
        info.si_code != CLD_STOPPED)
        return false;
    const bool still_there = present();
    if (still_there)
        action();
    ::kill(pid, SIGCONT);
    return still_there;
}

// Deterministic bytes that are not all alike.
inline std::string pattern(std::size_t n)
{
    std::string bytes;
    for (std::size_t k = 0; k < n; ++k)
        bytes += static_cast<char>((k * 7 + k / 251) & 0xFF);
    return bytes;
}

}  // namespace qelpak::e2e
