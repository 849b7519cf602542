// The line parser: what one driver log line offers as filters (LUN
// identifiers, status values, time stamps, notable keywords, load times), and
// the table of keyword explanations.
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qvxlog {

// The five status values, in the order they are looked for; their lists are
// controls 1014 to 1018 and their buttons 1020 to 1024.
enum ValueKind { kNtStatus, kSrbStatus, kScsiStatus, kSense, kCdb, kValueKinds };
// "NTSTATUS ", "SrbStatus ", "ScsiStat ", "Sense ", "Cdb ".
extern const char* const kValuePrefixes[kValueKinds];

// The keywords a line is harvested for, in the order they are tested, as they
// are listed ("Old State 7, New State 1" and "oldState 8, newState 0" keep
// their commas here and are tested without them).
inline constexpr size_t kHarvestKeywordCount = 15;
extern const char* const kHarvestKeywords[kHarvestKeywordCount];

struct KeywordExplanation {
    const char* keyword;
    const char* explanation; // ends with "\n\r"
};
inline constexpr size_t kKeywordExplanationCount = 29;
extern const KeywordExplanation keyword_explanations[kKeywordExplanationCount];

// A stamp "dd/dd dd:dd:dd" at the start of the line or right after a leading
// "ENTRY ": its 14 characters, else empty.
std::string_view FindTimeStamp(std::string_view line);

// A set of texts that answers for a string_view without making a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// What the lines of one file gave, each list in the order its control shows
// it.  The sets answer "seen already?" for the lists.  The two sorted lists
// are sorted once, by FinishHarvest, after the last line: until then they
// hold their entries as they came.
struct Harvest {
    std::vector<std::string> luns;                            // 1013, first seen first
    std::array<std::vector<std::string>, kValueKinds> values; // 1014 to 1018, first seen first
    std::vector<std::string> times;                           // 1027, 1037, 1038: sorted
    std::vector<std::string> keywords;                        // 1004, first seen first
    std::vector<std::string> loadTimes;                       // 1031: sorted

    TextSet seenLuns;
    std::array<TextSet, kValueKinds> seenValues;
    TextSet seenTimes;
    std::array<bool, kHarvestKeywordCount> seenKeywords{};
    // The greatest stamp so far: the one the sorted timeline would show last.
    std::string greatestTime;

    void Clear();
};

// Harvests one line into `harvest`.  The line itself is not changed; the
// parser reads only inside it.
void ParseLogLine(std::string_view line, Harvest* harvest);
// Sorts the harvest's sorted lists once its file's lines are all parsed.
void FinishHarvest(Harvest* harvest);

// Inserts `text` into a sorted list as a sorted list box does: after every
// entry that sorts before or equal to it without case.
void InsertSorted(std::vector<std::string>* list, std::string_view text);
// Sorts `list` into the order InsertSorted would give it had its entries
// been inserted one by one in their present order: without case, and equal
// entries in the order they are in.
void SortAsInserted(std::vector<std::string>* list);

// The explanation text of a line: "\n", then for each row of
// keyword_explanations whose keyword the line holds (case ignored), the
// keyword in double quotation marks, " : ", its explanation and "\n\n".
std::string ExplainKeywords(std::string_view line);

} // namespace qvxlog
