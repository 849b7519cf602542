/*
 * Loads a log into one block of bytes and a table saying where each line begins and how long it
 * is. Read opens and checks the file through OpenRegularFile, compares its size with
 * HoldableBytes, fills the buffer and has Split build the table. Bytes and table are made aside
 * and moved in together at the end, so a failed load leaves the earlier content in place.
 */
#include "LogStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvxlog {

// On success the caller owns the descriptor and must close it. `why` must not be null, but `size`
// may be.
int OpenRegularFile(const std::string& path, ReadFailure* why, size_t* size) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the type check below
    // then refuses it. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = ReadFailure::OpenFailed;
        return -1;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // will be read.
    if (::fstat(fd, &st) != 0) {
        // close may change errno, and the caller needs the reason fstat gave.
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

// Half of the smallest among physical memory and the two process limits: 8 GiB of memory with an
// address space limit of 2 GiB gives 1 GiB. When sysconf gives no answer, only the limits count.
uint64_t HoldableBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min(memory, static_cast<uint64_t>(limit.rlim_cur));
    }
    return memory / 2;
}

std::string TooLargeText(uint64_t size) {
    return std::to_string(size) + " bytes: " + std::strerror(ENOMEM);
}

bool LineStore::Read(const std::string& path, ReadFailure* why, uint64_t* fileSize) {
    ReadFailure failure = ReadFailure::OpenFailed;
    if (why == nullptr)
        why = &failure;
    size_t size = 0;
    int fd = OpenRegularFile(path, why, &size);
    if (fd < 0)
        return false;
    if (fileSize != nullptr)
        *fileSize = size;
    // One buffer sized to the file as it was opened; what is appended
    // meanwhile is left for the next load.  A file that cannot be held is
    // refused before a byte is read, and a failed allocation all the same.
    std::string bytes;
    std::vector<Span> spans;
    bool tooLarge = size > HoldableBytes();
    int readError = 0;
    if (!tooLarge) {
        try {
            bytes.resize(size);
            size_t used = 0;
            while (used < bytes.size()) {
                // read may deliver less than was asked for, so the loop goes on behind what has
                // arrived; an interrupted call is simply repeated.
                ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    readError = errno;
                    break;
                }
                // The file ended before its recorded size, as when it was cut short meanwhile. The
                // resize after the loop drops the unfilled rest, which would otherwise show up as
                // zero bytes.
                if (got == 0)
                    break;
                used += static_cast<size_t>(got);
            }
            if (readError == 0) {
                bytes.resize(used);
                bytes.shrink_to_fit();
                spans = Split(bytes);
            }
        } catch (const std::bad_alloc&) {
            // Covers the line table as well as the buffer, since Split runs inside the try.
            // Catching here also makes sure the descriptor gets closed.
            tooLarge = true;
        } catch (const std::length_error&) {
            tooLarge = true;
        }
    }
    ::close(fd);
    if (tooLarge || readError != 0) {
        *why = tooLarge ? ReadFailure::TooLarge : ReadFailure::ReadFailed;
        // Set after close, which could overwrite it.
        errno = tooLarge ? ENOMEM : readError;
        return false;
    }
    // The spans hold offsets, not pointers, so they stay right when the bytes move.
    bytes_ = std::move(bytes);
    spans_ = std::move(spans);
    return true;
}

void LineStore::Assign(std::string_view bytes) {
    // Copied before anything is replaced, so `bytes` may view this store's own content.
    std::string copy(bytes);
    std::vector<Span> spans = Split(copy);
    bytes_ = std::move(copy);
    spans_ = std::move(spans);
}

void LineStore::Clear() {
    bytes_.clear();
    // clear alone would keep the capacity, which MemoryBytes counts.
    bytes_.shrink_to_fit();
    spans_.clear();
    spans_.shrink_to_fit();
}

std::vector<LineStore::Span> LineStore::Split(std::string_view bytes) {
    std::vector<Span> spans;
    const char* data = bytes.data();
    const size_t size = bytes.size();
    // Counting first sizes the table once.
    size_t lines = 0;
    for (const char* p = data;
         (p = static_cast<const char*>(std::memchr(p, '\n', data + size - p))) != nullptr; ++p)
        ++lines;
    // One more than the line ends, for a last line that has none.
    spans.reserve(lines + 1);
    size_t begin = 0;
    // "a\r\nb\n\nc" gives the spans {0,1}, {3,1}, {5,0} and {6,1}: an empty line is kept, and a
    // final '\n' starts no further line.
    while (begin < size) {
        const void* lf = std::memchr(data + begin, '\n', size - begin);
        if (lf == nullptr) {
            // A last line without a line end is a line all the same.
            spans.push_back(Span{begin, size - begin});
            break;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
        size_t length = end - begin;
        // The length test keeps an empty first line from reading the byte before the buffer.
        if (length > 0 && data[end - 1] == '\r')
            --length;
        spans.push_back(Span{begin, length});
        begin = end + 1;
    }
    return spans;
}

size_t LineStore::MemoryBytes() const {
    return bytes_.capacity() + spans_.capacity() * sizeof(Span);
}

} // namespace qvxlog
