#include "app/images/ImageFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

// The tables serve registers in host order straight from the mapping, and the format
// says little-endian: a big-endian host would need a converting table.
static_assert(std::endian::native == std::endian::little, "image files are little-endian");

namespace {

struct ImageHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerSize;
    std::uint32_t unitCount;
    std::uint32_t unitSize;
    std::uint32_t registerCount;
    std::uint32_t bitCount;
};

constexpr char MAGIC[8] = {'K', 'E', 'L', 'V', 'I', 'M', 'G', '\0'};

constexpr ImageHeader EXPECTED_HEADER{
    {'K', 'E', 'L', 'V', 'I', 'M', 'G', '\0'},
    ImageFile::FORMAT_VERSION,
    ImageFile::HEADER_SIZE,
    ImageFile::UNIT_COUNT,
    sizeof(DiagnosticStore),
    DiagnosticStore::REFERENCE_COUNT,
    DiagnosticStore::REFERENCE_COUNT,
};

// Closes a descriptor on every way out of a scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    [[nodiscard]] int get() const { return fd; }

  private:
    int fd;
};

}  // namespace

ImageFile::~ImageFile() {
    if (mapping != nullptr) munmap(mapping, FILE_SIZE);
}

bool ImageFile::fail(const char* path, const std::string& problem) {
    errorMessage = std::string(path) + ": " + problem;
    return false;
}

bool ImageFile::create(const char* path) {
    // Built under a name of its own and linked into place complete, so that a second
    // simulator starting on the same new file at the same moment never sees half a header.
    const std::string temporary = std::string(path) + ".new" + std::to_string(getpid());
    int error = 0;
    {
        const FileDescriptor fd(
            ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) return fail(path, std::strerror(errno));
        // The size alone makes the file sparse: the units are holes that read as zero.
        if (pwrite(fd.get(), &EXPECTED_HEADER, sizeof EXPECTED_HEADER, 0) !=
                static_cast<ssize_t>(sizeof EXPECTED_HEADER) ||
            ftruncate(fd.get(), static_cast<off_t>(FILE_SIZE)) != 0)
            error = errno != 0 ? errno : EIO;
    }
    // Another process linking its new image first is no fault: that one is used.
    if (error == 0 && link(temporary.c_str(), path) != 0 && errno != EEXIST) error = errno;
    unlink(temporary.c_str());
    if (error != 0) return fail(path, std::strerror(error));
    return true;
}

std::string ImageFile::checkHeader(int fd) {
    ImageHeader header{};
    const ssize_t n = pread(fd, &header, sizeof header, 0);
    if (n < 0) return std::strerror(errno);
    if (n != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.magic, MAGIC, sizeof MAGIC) != 0)
        return "not a kelvro image (wrong magic)";
    if (header.version != FORMAT_VERSION)
        return "image format version " + std::to_string(header.version) +
               " is not supported (this kelvro reads version 1)";
    if (std::memcmp(&header, &EXPECTED_HEADER, sizeof header) != 0)
        return "unexpected layout in the header";
    return {};
}

bool ImageFile::open(const char* path, Access access) {
    errorMessage.clear();
    const bool writable = access == Access::READ_WRITE;
    int descriptor = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT && writable) {
        if (!create(path)) return false;
        descriptor = ::open(path, O_RDWR | O_CLOEXEC);
    }
    if (descriptor < 0) return fail(path, std::strerror(errno));
    const FileDescriptor fd(descriptor);

    struct stat status {};
    if (fstat(fd.get(), &status) != 0) return fail(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail(path, "not a regular file");
    const std::string problem = checkHeader(fd.get());
    if (!problem.empty()) return fail(path, problem);
    if (status.st_size != static_cast<off_t>(FILE_SIZE))
        return fail(path, "wrong size " + std::to_string(status.st_size) + " bytes (an image has " +
                              std::to_string(FILE_SIZE) + ")");

    // The mapping keeps the file open; the descriptor is not needed after this.
    void* mapped = mmap(nullptr, FILE_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return fail(path, std::string("cannot be mapped shared: ") + std::strerror(errno));
    mapping = mapped;
    // Plain arrays of integers: mapping the bytes gives them life, nothing is written.
    units = reinterpret_cast<DiagnosticStore*>(static_cast<char*>(mapped) + HEADER_SIZE);
    return true;
}
