// The loaded log: every line of one file, in file order, as its bytes were
// read, kept in one buffer the size of the file.  Only regular files are
// read, and only those the process can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvxlog {

// Why a file was not read.
enum class ReadFailure {
    OpenFailed, // it does not open; errno says why
    NotRegular, // a pipe, a device, a folder or a socket, links followed
    ReadFailed, // a read failed
    TooLarge,   // more than the process can hold (errno ENOMEM): HoldableBytes
};
// What a refusal for ReadFailure::NotRegular says.
inline constexpr const char* kNotRegularFile = "Not a regular file";

// The most bytes of one file a load takes on: half the memory this process
// may use (the least of the machine's physical memory and the process's
// address-space and data limits); the other half is room for the file's line
// table, what the parser harvests and the lists that show it.
uint64_t HoldableBytes();
// What a refusal for ReadFailure::TooLarge says: "<size> bytes: <cause>".
std::string TooLargeText(uint64_t size);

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
    // False, with `why` when given, when the file is not a regular one, does
    // not open or read, or is more than the process can hold (larger than
    // HoldableBytes, or its bytes or line table could not be had); the
    // store is then unchanged and no descriptor stays open.  `size`, when
    // given, gets the file's size once it is open.
    bool Read(const std::string& path, ReadFailure* why = nullptr, uint64_t* size = nullptr);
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
    static std::vector<Span> Split(std::string_view bytes);

    std::string bytes_;
    std::vector<Span> spans_;
};

} // namespace qvxlog
