// A client of a kv slab in a process of its own: maps the slab by its name, read-only, and
// prints its size, its permission bits and the bytes of one slot in hex:
//   slab_reader NAME SLOT SLOT_BYTES   ->   "size=512 mode=600 slot=0a0b..."
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NAME SLOT SLOT_BYTES\n", argv[0]);
        return 2;
    }
    const unsigned long slot = std::strtoul(argv[2], nullptr, 10);
    const unsigned long slot_bytes = std::strtoul(argv[3], nullptr, 10);
    const int fd = ::shm_open(argv[1], O_RDONLY, 0);
    if (fd < 0) {
        std::perror("shm_open");
        return 1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::perror("fstat");
        return 1;
    }
    void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    if ((slot + 1) * slot_bytes > static_cast<unsigned long>(st.st_size)) {
        std::fprintf(stderr, "slot outside the slab\n");
        return 1;
    }
    std::printf("size=%lld mode=%o slot=", static_cast<long long>(st.st_size),
                static_cast<unsigned>(st.st_mode & 07777));
    const auto* p = static_cast<const unsigned char*>(base) + slot * slot_bytes;
    for (unsigned long i = 0; i < slot_bytes; ++i) std::printf("%02x", p[i]);
    std::printf("\n");
    return 0;
}
