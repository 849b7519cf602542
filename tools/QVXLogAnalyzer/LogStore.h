// The loaded log: every line of one file, in file order, as its bytes were
// read, kept in one buffer the size of the file.  Only regular files are
// read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvxlog {

// Why a file was not read.
enum class ReadFailure {
    OpenFailed, // it does not open; errno says why
    NotRegular, // a pipe, a device, a folder or a socket, links followed
    ReadFailed, // a read failed
};
// What a refusal for ReadFailure::NotRegular says.
inline constexpr const char* kNotRegularFile = "Not a regular file";

// Opens `path` for reading when it is a regular file once links are
// followed: its descriptor and, when asked, its size; else -1 and `why`
// (errno kept for OpenFailed).  The open does not wait, so a FIFO without a
// writer cannot hold it.
int OpenRegularFile(const std::string& path, ReadFailure* why, size_t* size = nullptr);

class LineStore {
public:
    LineStore() = default;
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;
    LineStore(LineStore&&) noexcept = default;
    LineStore& operator=(LineStore&&) noexcept = default;

    // Reads the whole file: a line ends at LF, a CR right before the LF is
    // dropped, a last line without a line end is kept.  No decoding.  What
    // is read is what the file held when it was opened, so every read ends.
    // False, with `why` when given, when the file is not a regular one or
    // does not open or read; the store is then unchanged.
    bool Read(const std::string& path, ReadFailure* why = nullptr);
    // The same rules over bytes already in memory.
    void Assign(std::string_view bytes);
    void Clear();

    size_t Count() const { return spans_.size(); }
    std::string_view Line(size_t index) const {
        const Span& span = spans_[index];
        return std::string_view(bytes_.data() + span.begin, span.length);
    }
    // Bytes held: the file's buffer and the line table.
    size_t MemoryBytes() const;

private:
    struct Span {
        size_t begin;
        size_t length;
    };
    void Split();

    std::string bytes_;
    std::vector<Span> spans_;
};

} // namespace qvxlog
