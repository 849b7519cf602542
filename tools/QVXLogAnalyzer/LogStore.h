// The loaded log: every line of one file, in file order, as its bytes were
// read, kept in one buffer the size of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvxlog {

class LineStore {
public:
    LineStore() = default;
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;
    LineStore(LineStore&&) noexcept = default;
    LineStore& operator=(LineStore&&) noexcept = default;

    // Reads the whole file: a line ends at LF, a CR right before the LF is
    // dropped, a last line without a line end is kept.  No decoding.  False
    // when the file does not open or read; the store is then unchanged.
    bool Read(const std::string& path);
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
