/*
 * Turns driver log lines into filter lists and explains the keywords a line holds. ParseLogLine
 * takes one line at a time and adds to a Harvest, which keeps a list of what was found next to a
 * record of what was already seen, so a repeated value is listed once. Time stamps are collected
 * in arrival order, and FinishHarvest has to run after the last line before they are in order.
 * ExplainKeywords works apart from the harvest, on a single line and a constant table. The
 * comparison and sorting helpers give the order of a sorted list box and also serve the target
 * list of the search filters.
 */
#include "LogParser.h"

#include <algorithm>
#include <cctype>

namespace qvxlog {

// Indexed by ValueKind, so the order must follow the enum. The blank at the end of each prefix is
// part of the match: the value starts right behind it, and StatusTerm puts the prefix back in
// front of a value unchanged.
const char* const kValuePrefixes[kValueKinds] = {"NTSTATUS ", "SrbStatus ", "ScsiStat ", "Sense ", "Cdb "};

// The order matters: kLoadTimeBefore is an index into this table and has to move with "registered"
// when rows are put in before it. Matching is by substring, so a line with "unregistered" lists
// "registered" as well. The count must equal the number of rows, since a slot left over would be
// null and is read as a string.
const char* const kHarvestKeywords[kHarvestKeywordCount] = {"Old State 7, New State 1",
                                                            "no key found",
                                                            "reservation lost",
                                                            "reservation exists",
                                                            "registered",
                                                            "unregistered",
                                                            "reserveKey",
                                                            "serviceKey",
                                                            "reserve key set to",
                                                            "reservation established",
                                                            "Disk not registered",
                                                            "non-prefered",
                                                            "oldState 8, newState 0",
                                                            "removed",
                                                            "added"};

// The load-time test comes between "reservation exists" and "registered".
static constexpr size_t kLoadTimeBefore = 4;

// The number is turned into text and joined to the literals beside it, so `name` must be a string
// literal: QVX_OLD(2, "Dead") gives the keyword "oldState 2" and the text: Old state of the path
// is "Dead".
#define QVX_OLD(n, name)                                                                                     \
    { "oldState " #n, "Old state of the path is \"" name "\"\n\r" }
#define QVX_NEW(n, name)                                                                                     \
    { "newState " #n, "New state of the path is \"" name "\"\n\r" }

// Explanations come out in the order of these rows, not in the order the keywords have in the
// line. The leading blank of " prefered." matters: without it the row would also match
// "non-prefered.". The declared count must equal the number of rows, because ExplainKeywords reads
// the keyword of each slot.
const KeywordExplanation keyword_explanations[kKeywordExplanationCount] = {
    {"GmPathVerify", "Periodically called-back by MPIO to check health of each path\n\r"},
    {"ScsiStat 18", "Reservation conflict occured. Some other host took the ownership of this LUN\n\r"},
    {"TUR failed", "Test Unit Ready command issued to the storage failed\n\r"},
    {"retry not needed", "The current i/o request will not be retried via any paths.\n\r"},
    {"ActivePathCnt", "Number of healthy paths available for a particular LUN\n\r"},
    {"ActiveDevCnt", "Number of healthy paths available via particular FoG (HBA port)\n\r"},
    QVX_OLD(0, "Closed"),
    QVX_OLD(1, "Open"),
    QVX_OLD(2, "Dead"),
    QVX_OLD(3, "Invalid"),
    QVX_OLD(4, "Closed and Dead"),
    QVX_OLD(5, "Unknown"),
    QVX_OLD(6, "Initializing"),
    QVX_OLD(7, "Verifying"),
    QVX_OLD(8, "Closing"),
    QVX_NEW(0, "Closed"),
    QVX_NEW(1, "Open"),
    QVX_NEW(2, "Dead"),
    QVX_NEW(3, "Invalid"),
    QVX_NEW(4, "Closed and Dead"),
    QVX_NEW(5, "Unknown"),
    QVX_NEW(6, "Initializing"),
    QVX_NEW(7, "Verifying"),
    QVX_NEW(8, "Closing"),
    {"registered", "Path registered to reserve the cluster disk\n\r"},
    {"will be retried", "I/O will be retried on the same or other available path.\n\r"},
    {"DriverEntry", "QVXDSM driver is loading during system boot\n\r"},
    {" prefered.", "Path is mapped to a \"prefered controller\"\n\r"},
    {" non-prefered.", "Path is mapped to a \"Non-Prefered controller\"\n\r"},
};

#undef QVX_OLD
#undef QVX_NEW

namespace {

// Plain ASCII test, independent of the locale and defined for negative char values.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "dd/dd dd:dd:dd" at the start of `text`.
bool IsStamp(std::string_view text) {
    static constexpr char kShape[] = "dd/dd dd:dd:dd";
    // Checked first, so the loop can read 14 characters without leaving the view. Longer text is
    // fine; what follows the stamp is not looked at.
    if (text.size() < 14)
        return false;
    for (size_t i = 0; i < 14; ++i) {
        // A 'd' in the shape stands for one digit, and other characters must be equal. Only the
        // form is tested, not the range: "99/99 99:99:99" passes too.
        if (kShape[i] == 'd' ? !IsDigit(text[i]) : text[i] != kShape[i])
            return false;
    }
    return true;
}

// The keywords as they are tested: the comma keywords without their commas.
struct TestedKeywords {
    std::string text[kHarvestKeywordCount];
    TestedKeywords() {
        for (size_t i = 0; i < kHarvestKeywordCount; ++i) {
            // Made from the listed keywords, so both tables share their indexes. "Old State 7, New
            // State 1" becomes "Old State 7 New State 1", which is what a line looks like once
            // ParseLogLine has dropped its commas.
            std::string_view keyword = kHarvestKeywords[i];
            for (char c : keyword) {
                if (c != ',')
                    text[i].push_back(c);
            }
        }
    }
};

// Built on the first call and constant from then on; the language makes that first call safe when
// several threads arrive together.
const TestedKeywords& Tested() {
    static const TestedKeywords tested;
    return tested;
}

// The value runs to the next blank; a dot ends it only when no blank follows, and otherwise it
// takes the rest of the line. "SrbStatus 0x04 ScsiStat" gives "0x04", and a line ending in "Sense
// 5." gives "5". Two blanks after the prefix give an empty value, which the caller skips.
std::string_view ValueAfter(std::string_view copy, size_t start) {
    size_t end = copy.find(' ', start);
    if (end == std::string_view::npos)
        end = copy.find('.', start);
    if (end == std::string_view::npos)
        end = copy.size();
    return copy.substr(start, end - start);
}

// Below zero, zero or above zero as `a` sorts before, equal to or after `b`. When one text begins
// with the other, the shorter sorts first. The cast to unsigned char is needed because tolower is
// undefined for negative values other than EOF.
int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = std::tolower(static_cast<unsigned char>(a[i]));
        int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x - y;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Most lines repeat what was seen: the lookup makes no string.
bool AddNew(TextSet* set, std::string_view text) {
    if (set->find(text) != set->end())
        return false;
    set->emplace(text);
    return true;
}

} // namespace

// The result points into `line` and lives no longer than its characters do. On a line shorter than
// "ENTRY " the first substr returns what there is, so the comparison fails and the second one is
// not reached.
std::string_view FindTimeStamp(std::string_view line) {
    if (IsStamp(line))
        return line.substr(0, 14);
    static constexpr std::string_view kEntry = "ENTRY ";
    if (line.substr(0, kEntry.size()) == kEntry && IsStamp(line.substr(kEntry.size())))
        return line.substr(kEntry.size(), 14);
    return {};
}

void InsertSorted(std::vector<std::string>* list, std::string_view text) {
    // Stamps mostly arrive in order: the end is tried first.
    if (list->empty() || CompareNoCase(list->back(), text) <= 0) {
        list->emplace_back(text);
        return;
    }
    // `list` must already be sorted without case. upper_bound, not lower_bound, puts the new entry
    // behind its equals: "abc" added to a list with "ABC" comes second.
    auto at =
        std::upper_bound(list->begin(), list->end(), text, [](std::string_view t, const std::string& item) {
            return CompareNoCase(t, item) < 0;
        });
    list->emplace(at, text);
}

void SortAsInserted(std::vector<std::string>* list) {
    // The sort has to be stable: texts that differ only in case compare equal and must keep the
    // order they came in.
    std::stable_sort(list->begin(), list->end(),
                     [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
}

// Lists and their "seen" records must be emptied together. A record left behind would keep a value
// of the next file out of its list.
void Harvest::Clear() {
    luns.clear();
    for (auto& v : values)
        v.clear();
    times.clear();
    keywords.clear();
    loadTimes.clear();
    seenLuns.clear();
    for (auto& s : seenValues)
        s.clear();
    seenTimes.clear();
    seenKeywords.fill(false);
    greatestTime.clear();
}

void ParseLogLine(std::string_view line, Harvest* harvest) {
    // The parser works on a comma-free copy; one scratch buffer per thread
    // spares an allocation per line.
    thread_local std::string scratch;
    // `copy` views either the caller's line or the scratch buffer, which the next call on this
    // thread overwrites; whatever the harvest keeps is therefore stored as a string of its own.
    std::string_view copy = line;
    if (line.find(',') != std::string_view::npos) {
        scratch.clear();
        for (char c : line) {
            if (c != ',')
                scratch.push_back(c);
        }
        copy = scratch;
    }

    // LUN: after the dash that follows "MPD-", up to the next blank.  Without
    // such a dash, or without a blank, the line names no LUN.
    size_t mpd = copy.find("MPD-");
    if (mpd != std::string_view::npos) {
        // The search starts behind the four characters of "MPD-", so its own dash does not count.
        // "MPD-3-LUN7 ok" has the second dash at 5 and the blank at 10, which gives "LUN7".
        size_t dash = copy.find('-', mpd + 4);
        if (dash != std::string_view::npos) {
            size_t end = copy.find(' ', dash + 1);
            if (end != std::string_view::npos && end > dash + 1) {
                std::string_view id = copy.substr(dash + 1, end - dash - 1);
                if (AddNew(&harvest->seenLuns, id))
                    harvest->luns.emplace_back(id);
            }
        }
    }

    for (int kind = 0; kind < kValueKinds; ++kind) {
        std::string_view prefix = kValuePrefixes[kind];
        // Only the first occurrence of a prefix counts, so a line gives at most one value of each
        // kind.
        size_t at = copy.find(prefix);
        if (at == std::string_view::npos)
            continue;
        std::string_view value = ValueAfter(copy, at + prefix.size());
        if (value.empty())
            continue;
        if (AddNew(&harvest->seenValues[kind], value))
            harvest->values[kind].emplace_back(value);
    }

    // The timeline is sorted once at the end; the greatest stamp, which a
    // load-time line takes, is kept as the lines come.
    std::string_view stamp = FindTimeStamp(copy);
    if (!stamp.empty() && AddNew(&harvest->seenTimes, stamp)) {
        harvest->times.emplace_back(stamp);
        // Comparing as text orders stamps by their digits from left to right. A stamp that arrives
        // late, below the greatest, joins the list but leaves greatestTime alone.
        if (harvest->times.size() == 1 || CompareNoCase(harvest->greatestTime, stamp) <= 0)
            harvest->greatestTime.assign(stamp);
    }

    const TestedKeywords& tested = Tested();
    for (size_t i = 0; i < kHarvestKeywordCount; ++i) {
        // Reached once per line, after the line's own stamp was taken in. A line without a stamp
        // gets the greatest one from earlier lines, and none is recorded while no stamp has been
        // seen. Load times are not checked for repeats, so two such lines can give equal entries.
        if (i == kLoadTimeBefore && copy.find("Target OS Version") != std::string_view::npos &&
            !harvest->times.empty())
            harvest->loadTimes.push_back(harvest->greatestTime);
        // A keyword already seen skips the text search, and the list receives the form with
        // commas.
        if (!harvest->seenKeywords[i] && copy.find(tested.text[i]) != std::string_view::npos) {
            harvest->seenKeywords[i] = true;
            harvest->keywords.emplace_back(kHarvestKeywords[i]);
        }
    }
}

void FinishHarvest(Harvest* harvest) {
    SortAsInserted(&harvest->times);
    SortAsInserted(&harvest->loadTimes);
}

std::string ExplainKeywords(std::string_view line) {
    // The table's keywords in lower case, made once.
    static const std::array<std::string, kKeywordExplanationCount> lowerKeywords = [] {
        std::array<std::string, kKeywordExplanationCount> lower;
        for (size_t i = 0; i < kKeywordExplanationCount; ++i)
            lower[i] = Lower(keyword_explanations[i].keyword);
        return lower;
    }();
    // Both sides are in lower case for the search, while the result shows the keyword as the table
    // spells it. Without a match the result is just "\n".
    const std::string lower = Lower(line);
    std::string result = "\n";
    for (size_t i = 0; i < kKeywordExplanationCount; ++i) {
        if (lower.find(lowerKeywords[i]) == std::string::npos)
            continue;
        const KeywordExplanation& row = keyword_explanations[i];
        result += '"';
        result += row.keyword;
        result += "\" : ";
        result += row.explanation;
        result += "\n\n";
    }
    return result;
}

} // namespace qvxlog
