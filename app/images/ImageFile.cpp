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
    // Version 1: registers and bits per unit; version 2: arrays per unit and their length.
    std::uint32_t layout[2];
};

constexpr char MAGIC[8] = {'K', 'E', 'L', 'V', 'I', 'M', 'G', '\0'};

constexpr ImageHeader SHARED_HEADER{
    {'K', 'E', 'L', 'V', 'I', 'M', 'G', '\0'},
    ImageFile::SHARED_TABLES,
    ImageFile::HEADER_SIZE,
    ImageFile::UNIT_COUNT,
    sizeof(DiagnosticStore),
    {DiagnosticStore::REFERENCE_COUNT, DiagnosticStore::REFERENCE_COUNT},
};

constexpr ImageHeader SEPARATE_HEADER{
    {'K', 'E', 'L', 'V', 'I', 'M', 'G', '\0'},
    ImageFile::SEPARATE_TABLES,
    ImageFile::HEADER_SIZE,
    ImageFile::UNIT_COUNT,
    ModelStore::SIZE,
    {ModelStore::ARRAY_COUNT, ModelStore::ADDRESS_COUNT},
};

const ImageHeader& headerOf(std::uint32_t version) {
    return version == ImageFile::SEPARATE_TABLES ? SEPARATE_HEADER : SHARED_HEADER;
}

std::size_t fileSize(std::uint32_t version) {
    return ImageFile::HEADER_SIZE + std::size_t{ImageFile::UNIT_COUNT} * headerOf(version).unitSize;
}

// Why an image of version `found` cannot serve where `wanted` is needed.
std::string wrongVersion(std::uint32_t found) {
    if (found == ImageFile::SHARED_TABLES)
        return "image format version 1 holds the default image's shared tables; a model needs "
               "version 2";
    return "image format version 2 holds a model's separate tables; without --model the "
           "default image needs version 1";
}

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
    if (mapping != nullptr) munmap(mapping, mappedSize);
}

bool ImageFile::fail(const char* path, const std::string& problem) {
    errorMessage = std::string(path) + ": " + problem;
    return false;
}

bool ImageFile::create(const char* path, std::uint32_t version) {
    // Built under a name of its own and linked into place complete, so that a second
    // simulator starting on the same new file at the same moment never sees half a header.
    const std::string temporary = std::string(path) + ".new" + std::to_string(getpid());
    int error = 0;
    {
        const FileDescriptor fd(
            ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) return fail(path, std::strerror(errno));
        // The size alone makes the file sparse: the units are holes that read as zero.
        const ImageHeader& header = headerOf(version);
        if (pwrite(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
            ftruncate(fd.get(), static_cast<off_t>(fileSize(version))) != 0)
            error = errno != 0 ? errno : EIO;
    }
    // Another process linking its new image first is no fault: that one is used, as an
    // existing image.
    if (error == 0) {
        if (link(temporary.c_str(), path) == 0) {
            isNew = true;
        } else if (errno != EEXIST) {
            error = errno;
        }
    }
    unlink(temporary.c_str());
    if (error != 0) return fail(path, std::strerror(error));
    return true;
}

std::string ImageFile::checkHeader(int fd, std::uint32_t wanted, std::uint32_t& found) {
    ImageHeader header{};
    const ssize_t n = pread(fd, &header, sizeof header, 0);
    if (n < 0) return std::strerror(errno);
    if (n != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.magic, MAGIC, sizeof MAGIC) != 0)
        return "not a kelvro image (wrong magic)";
    found = header.version;
    if (found != SHARED_TABLES && found != SEPARATE_TABLES)
        return "image format version " + std::to_string(found) +
               " is not supported (this kelvro reads versions 1 and 2)";
    if (wanted != 0 && found != wanted) return wrongVersion(found);
    if (std::memcmp(&header, &headerOf(found), sizeof header) != 0)
        return "unexpected layout in the header";
    return {};
}

std::uint32_t ImageFile::versionOf(const char* path) {
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::uint32_t found = 0;
    if (fd.get() < 0 || !checkHeader(fd.get(), 0, found).empty()) return 0;
    return found;
}

bool ImageFile::open(const char* path, std::uint32_t version, Access access) {
    errorMessage.clear();
    const bool writable = access == Access::READ_WRITE;
    int descriptor = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT && writable) {
        if (!create(path, version != 0 ? version : SHARED_TABLES)) return false;
        descriptor = ::open(path, O_RDWR | O_CLOEXEC);
    }
    if (descriptor < 0) return fail(path, std::strerror(errno));
    const FileDescriptor fd(descriptor);

    struct stat status {};
    if (fstat(fd.get(), &status) != 0) return fail(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail(path, "not a regular file");
    std::uint32_t found = 0;
    const std::string problem = checkHeader(fd.get(), version, found);
    if (!problem.empty()) return fail(path, problem);
    const std::size_t size = fileSize(found);
    if (status.st_size != static_cast<off_t>(size))
        return fail(path, "wrong size " + std::to_string(status.st_size) + " bytes (an image has " +
                              std::to_string(size) + ")");

    // The mapping keeps the file open; the descriptor is not needed after this.
    void* mapped =
        mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return fail(path, std::string("cannot be mapped shared: ") + std::strerror(errno));
    mapping = mapped;
    mappedSize = size;
    formatVersion = found;
    units = static_cast<char*>(mapped) + HEADER_SIZE;
    return true;
}
