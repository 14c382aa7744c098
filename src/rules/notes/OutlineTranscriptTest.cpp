/*
 * Checks OutlineTranscript::lines and OutlineTranscript::stored through a scripted page reader
 * that serves fixed pages in order and records the ordinal each call asked with. The cases cover
 * sample-to-millisecond rounding, chaining across pages, refusals for paging that does not move
 * forward and for unreadable segments, speaker labels from turns, and the exact bytes of the kept
 * notes record.
 */
#include "rules/notes/OutlineTranscript.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>
#include <vector>

#include "rules/notes/NotesFixtures.hpp"

namespace kavri::outlinetranscripttest {
namespace {

using notesFixtures::refusalOf;

// Builds a segment with just the four keys a readable segment needs; tests add or overwrite keys
// on the result.
Json segment(std::int64_t sequence, const std::string& text, std::int64_t start, std::int64_t end) {
    return Json{{"sequence", sequence}, {"text", text}, {"startSample", start}, {"endSample", end}};
}

// Serves the pages in order and records what each was asked with.
struct Pages {
    explicit Pages(std::vector<Json> served) : pages(std::move(served)) {}

    // The pages returned by successive reader calls, in order.
    std::vector<Json> pages;
    // The afterOrdinal of every reader call, including a call that finds no page left.
    std::vector<std::int64_t> asked;

    // The lambda captures this, so the Pages object has to outlive every use of the returned
    // reader.
    OutlineTranscript::PageReader reader() {
        return [this](std::int64_t after) {
            asked.push_back(after);
            // Asking past the last served page throws instead of indexing out of range, which
            // gives tests a reader failure to pass on.
            if (asked.size() > pages.size()) throw std::runtime_error("no further page");
            return pages[asked.size() - 1];
        };
    }
};

std::vector<OutlineLine> read(Pages& pages, const std::vector<OutlineSpeakerTurn>& turns = {},
                              const OutlineSpeakers::Names& names = {}) {
    return OutlineTranscript::lines(turns, names, pages.reader());
}

// With 16 samples per millisecond, start 17 becomes 1 (17/16 rounded down) and end 31 becomes 2
// (rounded up). A one-sample segment 0–1 still gets end 1. The negative row expects -17 to become
// -1 and -1 to become 0.
TEST(OutlineTranscriptTest, SamplesBecomeMillisecondsStartDownEndUp) {
    Pages pages{{Json{{"segments",
                       {segment(1, "a", 0, 1), segment(2, "b", 17, 31), segment(3, "c", 32, 48),
                        segment(4, "d", -17, -1)}}}}};
    const auto lines = read(pages);
    const std::vector<OutlineLine> expected{{1, std::nullopt, "a", 0, 1},
                                            {2, std::nullopt, "b", 1, 2},
                                            {3, std::nullopt, "c", 2, 3},
                                            {4, std::nullopt, "d", -1, 0}};
    EXPECT_EQ(lines, expected);
}

// The first call asks with -1. Page one names 3. Page two has no segments but names 5.0, which is
// whole and so is followed. The string "9" on page three ends the chain, so exactly three calls
// are made.
TEST(OutlineTranscriptTest, PagesChainUntilNoWholeNextOrdinal) {
    Json deleted = segment(2, "gone", 16, 32);
    deleted["editState"] = "deletedTombstone";
    Json edited = segment(3, " kept as written ", 32, 48);
    edited["editState"] = "edited";
    edited["speaker"] = 4;  // other keys are ignored
    Pages pages{
        {Json{{"segments", {segment(1, "one", 0, 16), deleted, edited}}, {"nextAfterOrdinal", 3}},
         Json{{"nextAfterOrdinal", 3.0 + 2}},  // no segments, but more pages
         Json{{"segments", {segment(9, "nine", 160, 176)}}, {"nextAfterOrdinal", "9"}}}};
    const auto lines = read(pages);
    EXPECT_EQ(pages.asked, (std::vector<std::int64_t>{-1, 3, 5}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].ordinal, 1);
    EXPECT_EQ(lines[1].ordinal, 3);  // the deleted segment leaves a gap
    EXPECT_EQ(lines[1].text, " kept as written ");
    EXPECT_EQ(lines[2].ordinal, 9);
}

// A next ordinal equal to or below the one its page was asked with is refused. This includes -1 on
// the first page, which was asked with -1. A page without the key, or one with a fractional or
// boolean value, ends paging without a refusal.
TEST(OutlineTranscriptTest, PagesThatDoNotMoveForwardAreRefused) {
    const std::string stalled = "the transcript pages do not move forward";
    const std::pair<std::vector<Json>, std::string> cases[] = {
        {{Json{{"nextAfterOrdinal", 4}}, Json{{"nextAfterOrdinal", 4}}}, stalled},
        {{Json{{"nextAfterOrdinal", 4}}, Json{{"nextAfterOrdinal", 2}}}, stalled},
        {{Json{{"nextAfterOrdinal", -1}}}, stalled},
        {{Json{{"nextAfterOrdinal", 4}}, Json{{"nextAfterOrdinal", 5}}, Json::object()},
         "<accepted>"},
        {{Json{{"nextAfterOrdinal", 4.5}}}, "<accepted>"},
        {{Json{{"nextAfterOrdinal", true}}}, "<accepted>"},
    };
    for (const auto& [served, refusal] : cases) {
        Pages pages{served};
        EXPECT_EQ(refusalOf([&] { read(pages); }), refusal) << Json(served).dump();
    }
    // The only page names 1, so the second call finds no page and throws. The runtime_error must
    // reach the caller as it is and not be turned into a refusal.
    Pages failing{{Json{{"nextAfterOrdinal", 1}}}};
    EXPECT_THROW(read(failing), std::runtime_error);  // the reader's own failure passes on
}

// Each broken segment follows a good one, so one readable segment does not save the page. The
// message lists the broken segment's keys in sorted order, each with its JSON type. A deleted
// segment is still checked, and a non-object lists no keys.
TEST(OutlineTranscriptTest, UnreadableSegmentNamesItsKeysAndTypes) {
    const std::string prefix = "a transcript line lacks a readable sequence, text or samples: ";
    const auto last = std::numeric_limits<std::int64_t>::max();
    Json deletedButBroken = segment(1, "x", 0, 16);
    deletedButBroken["editState"] = "deletedTombstone";
    deletedButBroken["text"] = nullptr;
    const std::pair<Json, std::string> cases[] = {
        {Json{{"text", "x"}, {"sequence", "1"}, {"startSample", 0}, {"endSample", 16}},
         R"(["endSample: number", "sequence: string", "startSample: number", "text: string"])"},
        {Json{{"sequence", 1}, {"text", "x"}, {"startSample", 0.5}, {"endSample", 16}},
         R"(["endSample: number", "sequence: number", "startSample: number", "text: string"])"},
        {Json{{"sequence", 1}, {"text", {"x"}}, {"startSample", 0}, {"endSample", false}},
         R"(["endSample: boolean", "sequence: number", "startSample: number", "text: array"])"},
        {Json{{"sequence", 1}, {"text", "x"}, {"endSample", 16}, {"extra", Json::object()}},
         R"(["endSample: number", "extra: object", "sequence: number", "text: string"])"},
        {segment(1, "x", 0, last - 14),
         R"(["endSample: number", "sequence: number", "startSample: number", "text: string"])"},
        {Json{{"sequence", 1}, {"text", "x"}, {"startSample", 0}, {"endSample", 1e19}},
         R"(["endSample: number", "sequence: number", "startSample: number", "text: string"])"},
        {deletedButBroken,
         R"(["editState: string", "endSample: number", "sequence: number", "startSample: number", "text: null"])"},
        {Json(7), "[]"},
    };
    for (const auto& [broken, keys] : cases) {
        Pages pages{{Json{{"segments", {segment(0, "fine", 0, 16), broken}}}}};
        EXPECT_EQ(refusalOf([&] { read(pages); }), prefix + keys) << broken.dump();
    }
    // The largest accepted end is last - 15, which is 2^63 - 16 and a multiple of 16, so endMs is
    // exactly 2^59 - 1. The case with last - 14, one sample more, is refused above.
    Pages edge{{Json{{"segments", {segment(1, "x", last - 15, last - 15)}}}}};
    EXPECT_EQ(read(edge).at(0).endMs, (last - 15) / 16);  // the largest end: a multiple of 16
}

// Turns are in milliseconds. A line gets a label only when the turns overlapping it name a single
// speaker, and a turn that only touches a line's end does not count.
TEST(OutlineTranscriptTest, LinesAreLabelledWithTheirOneSpeaker) {
    // Speakers 7, 3, 7 number as 7 -> 1 and 3 -> 2.
    const std::vector<OutlineSpeakerTurn> turns{{0, 1000, 7}, {1000, 2000, 3}, {2000, 3000, 7}};
    EXPECT_EQ(OutlineSpeakers::numbers(turns),
              (std::map<std::int64_t, std::int64_t>{{7, 1}, {3, 2}}));
    Pages pages{{Json{{"segments",
                       {segment(1, "one speaker", 0, 16'000),        // 0-1000: speaker 7
                        segment(2, "two speakers", 15'984, 16'016),  // 999-1001
                        segment(3, "speaker 3", 16'000, 32'000),     // touching ends only
                        segment(4, "nobody", 64'000, 80'000),        // 4000-5000
                        segment(5, "7 twice", 0, 48'000)}}}}};       // 7, 3, 7: two
    // Segment 2 spans 999–1001 ms, across speakers 7 and 3, so it gets no label. Segment 3, at
    // 1000–2000 ms, only touches the turns on either side, so it is labelled Speaker 2.
    const auto unnamed = read(pages, turns);
    std::vector<std::optional<std::string>> labels;
    for (const auto& line : unnamed) labels.push_back(line.speaker);
    EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{
                          "Speaker 1", std::nullopt, "Speaker 2", std::nullopt, std::nullopt}));

    // A given name replaces the numbered label: 0–500 and 2100–2200 both fall in turns of speaker
    // 7. The zero-length span 0–0 overlaps nothing.
    EXPECT_EQ(OutlineSpeakers::labels({{0, 500}, {2100, 2200}, {0, 0}}, turns, {{7, "Ann"}}),
              (std::vector<std::optional<std::string>>{"Ann", "Ann", std::nullopt}));
    const std::vector<OutlineSpeakerTurn> sameSpeaker{{0, 10, 4}, {10, 20, 4}};
    // Two turns of the same speaker on both sides of the span still make one speaker, which is
    // numbered 1.
    EXPECT_EQ(OutlineSpeakers::labels({{5, 15}}, sameSpeaker, {}),
              (std::vector<std::optional<std::string>>{"Speaker 1"}));

    Pages again{{Json{{"segments", {segment(1, "one speaker", 0, 16'000)}}}}};
    EXPECT_EQ(read(again, {}, {{7, "Ann"}}).at(0).speaker, std::nullopt);  // no turns, no labels
}

// The record holds only formatWarning and markdown, so failures are left out. Keys are sorted with
// no spaces. The quote, newline and "/" are escaped, while é stays as UTF-8.
TEST(OutlineTranscriptTest, StoredRecordBytes) {
    GeneratedOutline notes;
    notes.markdown = "## Summary\n\"Done\" and/or é";
    notes.formatWarning = true;
    notes.failures = {"cut"};
    EXPECT_EQ(OutlineTranscript::stored(notes),
              R"({"formatWarning":true,"markdown":"## Summary\n\"Done\" and\/or é"})");
}

}  // namespace
}  // namespace kavri::outlinetranscripttest
