// Ways to extract an archive's contents and check each one's CRC-32C, for
// bench/checks.sh to time against each other.  Reads a file that
// `qelpak create` made, the way the stub does (one stream, 64 KiB buffer),
// and writes its files into the current directory.  Contents below 64 KiB
// go through the stream's buffer with the checksum inline, as in the stub;
// the larger ones by the strategy named:
//
//   off      copy_file_range, no checksum (a file without an entry table)
//   after    copy_file_range, then a second read of the content to check it
//   mmap     the archive mapped once; checksum over the mapping and write()
//            from it, 256 KiB at a time
//   thread   copy_file_range here, the checksum on a second thread reading
//            the same range with pread into a 64 KiB buffer; requests and
//            answers through futexes
//   thread-pipe  the same, requests and answers over pipes
//   process  the same with a child process (forked once, requests over a
//            pipe) in place of the thread
//   inline   fread/fwrite through a 64 KiB buffer, the checksum inline
//
//   copy_strategies STRATEGY FILE.run
//
// Prints the XOR of every content's checksum, so that the strategies can
// be seen to agree.
#include "format/checksum.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t block = 65536;
char stream_buffer[block];
unsigned char buffer[block];
unsigned char worker_buffer[block];

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

enum class Strategy { off, after, mmap, thread, thread_pipe, process, inline_copy };

Strategy strategy_of(const std::string &name)
{
    if (name == "off") return Strategy::off;
    if (name == "after") return Strategy::after;
    if (name == "mmap") return Strategy::mmap;
    if (name == "thread") return Strategy::thread;
    if (name == "thread-pipe") return Strategy::thread_pipe;
    if (name == "process") return Strategy::process;
    if (name == "inline") return Strategy::inline_copy;
    std::fprintf(stderr, "unknown strategy %s\n", name.c_str());
    std::exit(2);
}

dword checksum_range(int fd, off_t at, std::size_t size, unsigned char *into)
{
    dword crc = 0;
    while (size > 0) {
        const std::size_t want = size < block ? size : block;
        const ssize_t got = pread(fd, into, want, at);
        if (got <= 0)
            die("pread");
        crc = Checksum_Update(crc, into, static_cast<std::size_t>(got));
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return crc;
}

struct Request {
    off_t at;
    std::size_t size;
};

int archive_fd = -1;
int requests[2];
int answers[2];

void serve()
{
    Request r;
    while (read(requests[0], &r, sizeof r) == sizeof r) {
        const dword crc = checksum_range(archive_fd, r.at, r.size, worker_buffer);
        if (write(answers[1], &crc, sizeof crc) != sizeof crc)
            break;
    }
}

void *thread_main(void *) { serve(); return nullptr; }

// The futex handoff: requests posted and answered so far.
Request posted_request;
dword answer;
int posted;
int answered;

void futex_wait(int *word, int value) { syscall(SYS_futex, word, 128 /* WAIT_PRIVATE */, value, 0, 0, 0); }

void futex_set(int *word, int value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, 129 /* WAKE_PRIVATE */, 1, 0, 0, 0);
}

void *futex_main(void *)
{
    for (int seen = 0;; ) {
        while (__atomic_load_n(&posted, __ATOMIC_ACQUIRE) == seen)
            futex_wait(&posted, seen);
        seen++;
        answer = checksum_range(archive_fd, posted_request.at, posted_request.size, worker_buffer);
        futex_set(&answered, seen);
    }
    return nullptr;
}

void start_worker(Strategy s)
{
    if (s == Strategy::thread) {
        pthread_t t;
        if (pthread_create(&t, nullptr, futex_main, nullptr) != 0)
            die("pthread_create");
        pthread_detach(t);
        return;
    }
    if (pipe(requests) != 0 || pipe(answers) != 0)
        die("pipe");
    if (s == Strategy::thread_pipe) {
        pthread_t t;
        if (pthread_create(&t, nullptr, thread_main, nullptr) != 0)
            die("pthread_create");
        pthread_detach(t);
        return;
    }
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(requests[1]);
        close(answers[0]);
        serve();
        _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
}

off_t copy_in_kernel(int in, off_t at, int out, std::size_t size)
{
    off_t position = at;
    while (size > 0) {
        const ssize_t moved = copy_file_range(in, &position, out, nullptr, size, 0);
        if (moved <= 0)
            die("copy_file_range");
        size -= static_cast<std::size_t>(moved);
    }
    return position;
}

const unsigned char *mapping;

// One large content from `from` to `to`; returns its checksum.
dword copy_large(Strategy s, FILE *from, FILE *to, std::size_t size)
{
    const int in = fileno(from);
    const int out = fileno(to);
    const off_t at = ftello(from);
    dword crc = 0;
    std::fflush(to);
    switch (s) {
    case Strategy::off:
        copy_in_kernel(in, at, out, size);
        break;
    case Strategy::after:
        copy_in_kernel(in, at, out, size);
        crc = checksum_range(in, at, size, buffer);
        break;
    case Strategy::mmap:
        for (std::size_t done = 0; done < size;) {
            std::size_t want = size - done < 4 * block ? size - done : 4 * block;
            crc = Checksum_Update(crc, mapping + at + done, want);
            const ssize_t put = write(out, mapping + at + done, want);
            if (put <= 0)
                die("write");
            done += static_cast<std::size_t>(put);
        }
        break;
    case Strategy::thread: {
        posted_request = {at, size};
        futex_set(&posted, posted + 1);
        copy_in_kernel(in, at, out, size);
        for (int now; (now = __atomic_load_n(&answered, __ATOMIC_ACQUIRE)) != posted;)
            futex_wait(&answered, now);
        crc = answer;
        break;
    }
    case Strategy::thread_pipe:
    case Strategy::process: {
        const Request r{at, size};
        if (write(requests[1], &r, sizeof r) != sizeof r)
            die("request");
        copy_in_kernel(in, at, out, size);
        if (read(answers[0], &crc, sizeof crc) != sizeof crc)
            die("answer");
        break;
    }
    case Strategy::inline_copy:
        break;
    }
    fseeko(from, at + static_cast<off_t>(size), SEEK_SET);
    return crc;
}

dword copy_through_buffer(FILE *from, FILE *to, std::size_t size)
{
    dword crc = 0;
    while (size > 0) {
        const std::size_t want = size < block ? size : block;
        if (std::fread(buffer, 1, want, from) != want)
            die("fread");
        crc = Checksum_Update(crc, buffer, want);
        if (std::fwrite(buffer, 1, want, to) != want)
            die("fwrite");
        size -= want;
    }
    return crc;
}

bool read_name(FILE *in, std::string &name)
{
    name.clear();
    int c;
    while ((c = getc(in)) != EOF && c != 0)
        name += static_cast<char>(c);
    return c == 0;
}

std::size_t data_offset_of(FILE *in)
{
    static const char marker[] = "QELPAK_DATA_OFS:";
    std::string head(1 << 20, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), in));
    const std::size_t at = head.find(marker);
    if (at == std::string::npos || at + 20 > head.size())
        die("marker");
    const auto *p = reinterpret_cast<const unsigned char *>(head.data() + at + 16);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: copy_strategies STRATEGY FILE.run\n");
        return 2;
    }
    const Strategy s = strategy_of(argv[1]);
    FILE *in = std::fopen(argv[2], "rb");
    if (!in)
        die(argv[2]);
    setvbuf(in, stream_buffer, _IOFBF, sizeof stream_buffer);
    archive_fd = fileno(in);
    const std::size_t data_offset = data_offset_of(in);
    if (s == Strategy::mmap) {
        struct stat st;
        fstat(archive_fd, &st);
        void *m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, archive_fd, 0);
        if (m == MAP_FAILED)
            die("mmap");
        mapping = static_cast<const unsigned char *>(m);
    }
    if (s == Strategy::thread || s == Strategy::thread_pipe || s == Strategy::process)
        start_worker(s);
    fseeko(in, static_cast<off_t>(data_offset), SEEK_SET);

    std::string name;
    if (!read_name(in, name) || mkdir(name.c_str(), 0777) != 0)
        die("directory");
    dword all = 0;
    while (read_name(in, name)) {
        for (char &c : name)
            if (c == '\\')
                c = '/';
        unsigned char field[4];
        if (std::fread(field, 1, 4, in) != 4)
            die("size");
        const std::size_t size = field[0] | field[1] << 8 | field[2] << 16 | static_cast<std::size_t>(field[3]) << 24;
        FILE *out = std::fopen(name.c_str(), "wb");
        if (!out)
            die(name.c_str());
        if (size >= block && s != Strategy::inline_copy)
            all ^= copy_large(s, in, out, size);
        else
            all ^= copy_through_buffer(in, out, size);
        if (std::fclose(out) != 0)
            die("fclose");
    }
    std::printf("%08x\n", all);
    return 0;
}
