#include "LogStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvxlog {

int OpenRegularFile(const std::string& path, ReadFailure* why, size_t* size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = ReadFailure::OpenFailed;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        *why = ReadFailure::OpenFailed;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = ReadFailure::NotRegular;
        return -1;
    }
    if (size != nullptr)
        *size = static_cast<size_t>(st.st_size);
    return fd;
}

bool LineStore::Read(const std::string& path, ReadFailure* why) {
    ReadFailure failure = ReadFailure::OpenFailed;
    if (why == nullptr)
        why = &failure;
    size_t size = 0;
    int fd = OpenRegularFile(path, why, &size);
    if (fd < 0)
        return false;
    // One buffer sized to the file as it was opened; what is appended
    // meanwhile is left for the next load.
    std::string bytes;
    bytes.resize(size);
    size_t used = 0;
    while (used < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            *why = ReadFailure::ReadFailed;
            return false;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    bytes.shrink_to_fit();
    bytes_ = std::move(bytes);
    Split();
    return true;
}

void LineStore::Assign(std::string_view bytes) {
    bytes_.assign(bytes.data(), bytes.size());
    Split();
}

void LineStore::Clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    spans_.clear();
    spans_.shrink_to_fit();
}

void LineStore::Split() {
    spans_.clear();
    const char* data = bytes_.data();
    const size_t size = bytes_.size();
    // Counting first sizes the table once.
    size_t lines = 0;
    for (const char* p = data;
         (p = static_cast<const char*>(std::memchr(p, '\n', data + size - p))) != nullptr; ++p)
        ++lines;
    spans_.reserve(lines + 1);
    size_t begin = 0;
    while (begin < size) {
        const void* lf = std::memchr(data + begin, '\n', size - begin);
        if (lf == nullptr) {
            // A last line without a line end is a line all the same.
            spans_.push_back(Span{begin, size - begin});
            break;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
        size_t length = end - begin;
        if (length > 0 && data[end - 1] == '\r')
            --length;
        spans_.push_back(Span{begin, length});
        begin = end + 1;
    }
}

size_t LineStore::MemoryBytes() const {
    return bytes_.capacity() + spans_.capacity() * sizeof(Span);
}

} // namespace qvxlog
