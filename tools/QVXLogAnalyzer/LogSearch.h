// The filters over a loaded log: target LUNs, search terms, the time range,
// the search itself, jumping to a time and the clipboard text.
#pragma once

#include "LogParser.h"
#include "LogStore.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvxlog {

// The target list 1025 (sorted) and the search list 1010 (in the order
// added).  An entry is refused only when an equal one is already in either
// list.
class FilterLists {
public:
    const std::vector<std::string>& Targets() const { return targets_; }
    const std::vector<std::string>& Terms() const { return terms_; }

    // True when added.
    bool AddTarget(std::string_view lun);
    bool AddTerm(std::string_view term);
    // "LUN ID >>": every LUN not yet added, in order; the count added.
    size_t AddTargets(const std::vector<std::string>& luns);
    void RemoveTarget(size_t index);
    void RemoveTerm(size_t index);
    void Clear();

    // Whether an equal entry is in either list.
    bool Contains(std::string_view entry) const;

private:
    std::vector<std::string> targets_;
    std::vector<std::string> terms_;
    // Every entry of both lists, each once (an entry is never in both).
    TextSet entries_;
};

// A status value as a search term: its prefix in front ("SrbStatus 0x04").
std::string StatusTerm(ValueKind kind, std::string_view value);
// Selected keywords joined by "&": one literal term.
std::string JoinKeywords(const std::vector<std::string>& keywords);
// "Add to Keywords": trims blanks at both ends; adds to `keywords` unless the
// text is empty or an equal entry is there.  True when added.
bool AddUserKeyword(std::vector<std::string>* keywords, std::string_view text);

// The time range as the two combo boxes give it.
struct TimeRange {
    bool on = false;
    std::string from;
    std::string to;
};

struct SearchInput {
    std::vector<std::string> targets;
    std::vector<std::string> terms;
    TimeRange range;
};

enum class SearchStatus { NoTarget, Done };

// The lines to list: within the range, a line holding a target and (with
// terms) some term, or a "DriverEntry" line; each line once, in file order.
// Without a target: NoTarget, and `matches` is left as it was.
SearchStatus Search(const LineStore& lines, const SearchInput& input, std::vector<size_t>* matches);
// The range's lines [first, last]: from the first line holding `from` to the
// last line of the first run, at or after it, of lines holding `to`.  A line
// without a time stamp (FindTimeStamp) belongs to the line before it, so it
// goes on with a run and the run's last line takes those after it.  False
// when either is not found.
bool FindRange(const LineStore& lines, std::string_view from, std::string_view to, size_t* first,
               size_t* last);

// Jump to a time: the first of `shown` holding `text`, or -1.
long FindFirstContaining(const std::vector<std::string_view>& shown, std::string_view text);

// Copy to Clipboard's text: a separator, the path, a separator, then every
// listed line followed by "\r\n".
std::string ClipboardText(std::string_view path, const std::vector<std::string_view>& shown);

} // namespace qvxlog
