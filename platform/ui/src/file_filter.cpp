// File-dialog filters and name patterns.
#include "ui/file_filter.h"

#include <cctype>

namespace ui {

namespace {

// Turns a filter string of names and pattern lists into FileFilter records and tests file names
// against them. ParseFileFilter cuts the string at '|' and each pattern list at ';'. MatchesFilter
// then accepts a name as soon as one pattern fits, going through MatchesPattern to Glob, which
// compares the whole name.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        // Empty pieces are kept, since ParseFileFilter knows the end of the string by a pair of
        // them.
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

// '*' and '?' against name, without case; iterative, backing up to the last
// star on a mismatch.
bool Glob(const std::string& name, const std::string& pattern) {
    size_t n = 0, p = 0, star = std::string::npos, mark = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string::npos) {
            // The last star takes one more character and the rest is tried again: in "a*c" against
            // "abcc" it takes nothing, then "b", then "bc".
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

// "Text|*.txt;*.log||" gives one record, "Text", with two patterns. A last piece without a partner
// is left out.
std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
    std::vector<FileFilter> out;
    std::vector<std::string> parts = Split(filter, '|');
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty())
            break; // the "||" that ends the string
        out.push_back(FileFilter{parts[i], Split(parts[i + 1], ';')});
    }
    return out;
}

bool MatchesPattern(const std::string& name, const std::string& pattern) {
    // "*.*" must be named here, since Glob would ask for a dot in the name.
    if (pattern == "*" || pattern == "*.*")
        return true;
    if (Glob(name, pattern))
        return true;
    // "stem.*" also takes the name without an extension.
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
        return Glob(name, pattern.substr(0, pattern.size() - 2));
    return false;
}

bool MatchesFilter(const std::string& name, const FileFilter& filter) {
    for (const std::string& pattern : filter.patterns) {
        if (MatchesPattern(name, pattern))
            return true;
    }
    return false;
}

} // namespace ui
