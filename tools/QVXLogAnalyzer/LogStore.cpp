#include "LogStore.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvxlog {

bool LineStore::Read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // One buffer sized to the file; a file that grows while read is read to
    // its end all the same.
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t used = 0;
    for (;;) {
        if (used == bytes.size())
            bytes.resize(bytes.size() + 65536 + bytes.size() / 8);
        ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            ::close(fd);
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
