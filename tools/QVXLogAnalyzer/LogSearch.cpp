/*
 * Narrows a loaded log to the lines worth showing. FilterLists holds the chosen targets and terms,
 * which reach Search through a SearchInput together with an optional time range. Search first lets
 * FindRange cut the line numbers down, then tests the remaining lines and returns their indexes
 * into the LineStore. The last two functions work on the lines as shown, not on the store. Text is
 * matched as a literal substring, with case respected.
 */
#include "LogSearch.h"

#include <algorithm>

namespace qvxlog {

// Equality here respects case although the target list sorts without it, so "ab" and "AB" can both
// be entries.
bool FilterLists::Contains(std::string_view entry) const {
    return entries_.find(entry) != entries_.end();
}

// The set and the list change together; each method that alters one must alter the other, or
// Contains gives wrong answers.
bool FilterLists::AddTarget(std::string_view lun) {
    if (Contains(lun))
        return false;
    entries_.emplace(lun);
    InsertSorted(&targets_, lun);
    return true;
}

bool FilterLists::AddTerm(std::string_view term) {
    if (Contains(term))
        return false;
    entries_.emplace(term);
    terms_.emplace_back(term);
    return true;
}

size_t FilterLists::AddTargets(const std::vector<std::string>& luns) {
    // Appended, then sorted once: the order of adding them one by one.
    size_t added = 0;
    for (const std::string& lun : luns) {
        if (Contains(lun))
            continue;
        // Recorded inside the loop, so a LUN that occurs twice in `luns` is added and counted
        // once.
        entries_.emplace(lun);
        targets_.push_back(lun);
        ++added;
    }
    if (added > 0)
        SortAsInserted(&targets_);
    return added;
}

void FilterLists::RemoveTarget(size_t index) {
    if (index >= targets_.size())
        return;
    // The set goes first: its key is read from targets_[index], which the vector's erase would
    // replace or destroy. Afterwards the same text can be added again, to either list.
    entries_.erase(targets_[index]);
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FilterLists::RemoveTerm(size_t index) {
    if (index >= terms_.size())
        return;
    entries_.erase(terms_[index]);
    terms_.erase(terms_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FilterLists::Clear() {
    targets_.clear();
    terms_.clear();
    entries_.clear();
}

std::string StatusTerm(ValueKind kind, std::string_view value) {
    std::string term = kValuePrefixes[kind];
    term += value;
    return term;
}

std::string JoinKeywords(const std::vector<std::string>& keywords) {
    std::string term;
    for (size_t i = 0; i < keywords.size(); ++i) {
        if (i > 0)
            term += '&';
        term += keywords[i];
    }
    return term;
}

bool AddUserKeyword(std::vector<std::string>* keywords, std::string_view text) {
    size_t begin = text.find_first_not_of(' ');
    // Text of blanks alone, or none at all, stops here, so the length below is computed from two
    // valid positions. Only ' ' is trimmed: "  TUR failed " has its ends at 2 and 11 and gives 10
    // characters.
    if (begin == std::string_view::npos)
        return false;
    size_t end = text.find_last_not_of(' ');
    std::string_view trimmed = text.substr(begin, end - begin + 1);
    if (std::find(keywords->begin(), keywords->end(), trimmed) != keywords->end())
        return false;
    keywords->emplace_back(trimmed);
    return true;
}

bool FindRange(const LineStore& lines, std::string_view from, std::string_view to, size_t* first,
               size_t* last) {
    const size_t count = lines.Count();
    size_t start = 0;
    while (start < count && lines.Line(start).find(from) == std::string_view::npos)
        ++start;
    if (start == count)
        return false;
    // Starts at the `from` line itself, so equal ends work, while a `to` found only before that
    // line counts as not found.
    size_t run = start;
    while (run < count && lines.Line(run).find(to) == std::string_view::npos)
        ++run;
    if (run == count)
        return false;
    // A line without a stamp belongs to the stamped line before it: it
    // carries the run on, and the last "to" line takes those after it.
    while (run + 1 < count) {
        std::string_view next = lines.Line(run + 1);
        if (next.find(to) == std::string_view::npos && !FindTimeStamp(next).empty())
            break;
        ++run;
    }
    *first = start;
    *last = run;
    return true;
}

SearchStatus Search(const LineStore& lines, const SearchInput& input, std::vector<size_t>* matches) {
    // Without a target the caller warns and nothing else changes.
    if (input.targets.empty())
        return SearchStatus::NoTarget;
    matches->clear();
    size_t first = 0;
    size_t last = lines.Count();
    if (input.range.on) {
        // A range that is not found still ends as Done, with `matches` already emptied.
        if (!FindRange(lines, input.range.from, input.range.to, &first, &last))
            return SearchStatus::Done;
        // FindRange gives an inclusive last line; the loop below needs the index one past it.
        ++last;
    }
    // A "DriverEntry" line is listed whatever the targets and terms say.
    for (size_t i = first; i < last; ++i) {
        std::string_view line = lines.Line(i);
        bool listed = line.find("DriverEntry") != std::string_view::npos;
        // Testing `listed` in the condition skips the targets for a "DriverEntry" line and also
        // ends this loop once a term has matched, since the inner break leaves only the terms. One
        // target and one term anywhere in the line are enough.
        for (size_t t = 0; !listed && t < input.targets.size(); ++t) {
            if (line.find(input.targets[t]) == std::string_view::npos)
                continue;
            if (input.terms.empty()) {
                listed = true;
                break;
            }
            for (const std::string& term : input.terms) {
                if (line.find(term) != std::string_view::npos) {
                    listed = true;
                    break;
                }
            }
        }
        if (listed)
            matches->push_back(i);
    }
    return SearchStatus::Done;
}

// The result is a position among the shown lines, not a line number of the file.
long FindFirstContaining(const std::vector<std::string_view>& shown, std::string_view text) {
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].find(text) != std::string_view::npos)
            return static_cast<long>(i);
    }
    return -1;
}

std::string ClipboardText(std::string_view path, const std::vector<std::string_view>& shown) {
    // It begins and ends with a line end, so the path stands on a line of its own between two
    // rules of 87 signs.
    const std::string separator = "\r\n" + std::string(87, '=') + "\r\n";
    std::string text = separator;
    text += path;
    text += separator;
    for (std::string_view line : shown) {
        text += line;
        text += "\r\n";
    }
    return text;
}

} // namespace qvxlog
