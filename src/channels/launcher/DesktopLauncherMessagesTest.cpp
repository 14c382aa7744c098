/*
 * Checks the launcher's line protocol in both directions. It covers how DesktopLauncherWord
 * encodes, decodes and splits words, how each request, answer and event becomes its exact line and
 * is parsed back, and which malformed lines parsing refuses. Most tests are tables of pairs walked
 * in a loop. The value streamed into each check is the row's input, so a failing row names itself.
 */
#include "channels/launcher/DesktopLauncherMessages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "channels/launcher/DesktopLauncherWord.hpp"

namespace kavri::desktoplaunchermessagestest {
namespace {

using Request = DesktopLauncherRequest;
using Answer = DesktopLauncherAnswer;
using Event = DesktopLauncherEvent;
using Message = DesktopLauncherMessage;
using AnswerCase = DesktopLauncherAnswer::Case;

// Each row must round-trip through encode and then decode. Only letters, digits and "-._~" pass
// through unchanged. A space becomes %20 and "%" itself becomes %25. Each byte of a non-ASCII
// character gets its own upper-case escape.
TEST(DesktopLauncherWordTest, EncodesEveryByteButTheUnreservedOnes) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"kavri-cloud", "kavri-cloud"},
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"/tmp/x", "%2Ftmp%2Fx"},
        {"\xC3\xA9", "%C3%A9"},
        {"+\n\r%", "%2B%0A%0D%25"},
    };
    for (const auto& [text, word] : rows) {
        EXPECT_EQ(DesktopLauncherWord::encode(text), word) << text;
        EXPECT_EQ(DesktopLauncherWord::decode(word), text) << word;
    }
}

// Hex digits of either case are accepted. A "+", a bare or short "%", non-hex digits, raw spaces
// and raw non-ASCII bytes are refused. Complete escapes that yield invalid UTF-8, such as "%FF" or
// a lone "%C3", are also refused. "%00" is valid and gives a single NUL byte.
TEST(DesktopLauncherWordTest, DecodeRefusesAnythingButPlainCharactersAndWholeEscapes) {
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"%c3%a9", "\xC3\xA9"},        {"%C3%a9", "\xC3\xA9"},  {"%41", "A"},
        {"a+b", std::nullopt},         {"%zz", std::nullopt},   {"%4", std::nullopt},
        {"%", std::nullopt},           {"ab%4g", std::nullopt}, {"%FF", std::nullopt},
        {"%C3", std::nullopt},         {"a b", std::nullopt},   {"\xC3\xA9", std::nullopt},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& [word, text] : rows)
        EXPECT_EQ(DesktopLauncherWord::decode(word), text) << word;
}

// A split happens at every space. Leading, trailing and doubled spaces each leave an empty word,
// and the empty line is one empty word rather than none.
TEST(DesktopLauncherWordTest, SplitKeepsEmptyWords) {
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(DesktopLauncherWord::split(""), Words{""});
    EXPECT_EQ(DesktopLauncherWord::split("a  b "), (Words{"a", "", "b", ""}));
    EXPECT_EQ(DesktopLauncherWord::split(" x"), (Words{"", "x"}));
}

// Each request's line is compared byte for byte and parsed back to an equal request. Slashes,
// spaces, "%", ":" and "=" in arguments are escaped. start("") keeps its separating space.
// hideIcon, setAutostart and forgetLogs reuse their kind's first word with a fixed second word.
TEST(DesktopLauncherMessagesTest, RequestLinesByteForByte) {
    const std::pair<Request, std::string> rows[] = {
        {Request::start("kavri-cloud"), "start kavri-cloud"},
        {Request::start(""), "start "},
        {Request::icon("Kavri", "Open Kavri", "Quit"), "icon Kavri Open%20Kavri Quit"},
        {Request::hideIcon(), "icon hide"},
        {Request::save("notes 1.txt"), "save notes%201.txt"},
        {Request::pick(), "pick"},
        {Request::place("/tmp/a b"), "place %2Ftmp%2Fa%20b"},
        {Request::autostart(), "autostart"},
        {Request::setAutostart(true), "autostart on"},
        {Request::setAutostart(false), "autostart off"},
        {Request::notice("50% done/ok -._~"), "notice 50%25%20done%2Fok%20-._~"},
        {Request::browse("https://x.dk/?a=1"), "browse https%3A%2F%2Fx.dk%2F%3Fa%3D1"},
        {Request::logs(), "logs"},
        {Request::forgetLogs(), "logs forget"},
    };
    for (const auto& [request, line] : rows) {
        EXPECT_EQ(request.line(), line);
        EXPECT_EQ(Request::fromLine(line), request) << line;
    }
}

// The same round trip runs for every answer and event wrapped in a Message. The refused row shows
// that an argument already holding an escape is escaped again: %2F becomes %252F. logs writes
// "lines" and then one word per log line, so an empty log line leaves a double space. 4294967295
// is the largest ended status that survives.
TEST(DesktopLauncherMessagesTest, MessageLinesByteForByte) {
    const std::pair<Message, std::string> rows[] = {
        {Message(Answer::started("kavri-cloud", 4242)), "started kavri-cloud 4242"},
        {Message(Answer::refused("..%2Fx")), "refused ..%252Fx"},
        {Message(Answer::plain(AnswerCase::iconShown)), "icon shown"},
        {Message(Answer::plain(AnswerCase::iconRefused)), "icon refused"},
        {Message(Answer::plain(AnswerCase::iconHidden)), "icon hidden"},
        {Message(Answer::saved("/home/a/b c")), "saved %2Fhome%2Fa%2Fb%20c"},
        {Message(Answer::plain(AnswerCase::cancelled)), "cancelled"},
        {Message(Answer::picked("/a/b", "b")), "picked %2Fa%2Fb b"},
        {Message(Answer::plain(AnswerCase::pickCancelled)), "pick cancelled"},
        {Message(Answer::plain(AnswerCase::placed)), "placed"},
        {Message(Answer::plain(AnswerCase::placeRefused)), "place refused"},
        {Message(Answer::autostart("notRegistered")), "autostart notRegistered"},
        {Message(Answer::plain(AnswerCase::autostartFailed)), "autostart failed"},
        {Message(Answer::plain(AnswerCase::noticeShown)), "notice shown"},
        {Message(Answer::plain(AnswerCase::noticeRefused)), "notice refused"},
        {Message(Answer::plain(AnswerCase::browseOpened)), "browse opened"},
        {Message(Answer::plain(AnswerCase::browseRefused)), "browse refused"},
        {Message(Answer::logs({})), "logs lines"},
        {Message(Answer::logs({"", "a b"})), "logs lines  a%20b"},
        {Message(Answer::plain(AnswerCase::logsForgotten)), "logs forgotten"},
        {Message(Answer::unknown("notice")), "unknown notice"},
        {Message(Event::ended(7)), "ended 7"},
        {Message(Event::ended(4294967295u, "missing-library")),
         "ended 4294967295 cannot-load missing-library"},
        {Message(Event::open()), "open"},
        {Message(Event::quit()), "quit"},
    };
    for (const auto& [message, line] : rows) {
        EXPECT_EQ(message.line(), line);
        EXPECT_EQ(Message::fromLine(line), message) << line;
    }
    // plain only builds cases that carry no data. started needs a name and a number, so it throws.
    EXPECT_THROW(Answer::plain(AnswerCase::started), std::invalid_argument);
}

// These rows are refused: wrong word counts, a trailing or leading space, a carriage return, an
// upper-case command word, an undecodable escape and an unknown second word. Command and keyword
// words are matched literally, so "autostart %6Fn" fails. Arguments are decoded, so "start %41"
// gives start("A"). Empty icon and browse arguments are accepted.
TEST(DesktopLauncherMessagesTest, RequestParsing) {
    const std::pair<std::string, std::optional<Request>> rows[] = {
        {"start a b", std::nullopt},
        {"start", std::nullopt},
        {"Start x", std::nullopt},
        {"start a+b", std::nullopt},
        {"start %41", Request::start("A")},
        {"start x\r", std::nullopt},
        {"pick ", std::nullopt},
        {"pick x", std::nullopt},
        {"icon hide x", std::nullopt},
        {"icon hidden", std::nullopt},
        {"icon a b", std::nullopt},
        {"icon a b %FF", std::nullopt},
        {"icon  b c", Request::icon("", "b", "c")},
        {"autostart maybe", std::nullopt},
        {"autostart ON", std::nullopt},
        {"autostart %6Fn", std::nullopt},
        {"notice", std::nullopt},
        {"notice a b", std::nullopt},
        {"logs forgotten", std::nullopt},
        {"logs forget ", std::nullopt},
        {"browse ", Request::browse("")},
        {"", std::nullopt},
        {" start x", std::nullopt},
    };
    for (const auto& [line, request] : rows) EXPECT_EQ(Request::fromLine(line), request) << line;
}

// An ended status must be plain decimal digits no greater than 4294967295, and leading zeros are
// allowed. A sign, a letter or overflow refuses the line. "cannot-load" needs exactly one
// decodable word after it, and that word may be empty. An autostart status is decoded, and
// "failed", written plainly or escaped, becomes autostartFailed.
TEST(DesktopLauncherMessagesTest, MessageParsing) {
    const std::pair<std::string, std::optional<Message>> rows[] = {
        {"ended 0042", Message(Event::ended(42))},
        {"ended 4294967296", std::nullopt},
        {"ended 99999999999999999999", std::nullopt},
        {"ended 00000000004294967295", Message(Event::ended(4294967295u))},
        {"ended +1", std::nullopt},
        {"ended -1", std::nullopt},
        {"ended 1a", std::nullopt},
        {"ended ", std::nullopt},
        {"ended", std::nullopt},
        {"ended 5 cannot-load", std::nullopt},
        {"ended 5 cannot-load %zz", std::nullopt},
        {"ended 5 Cannot-load x", std::nullopt},
        {"ended 5 cannot-load x y", std::nullopt},
        {"ended 5 cannot-load ", Message(Event::ended(5, ""))},
        {"ended 5\r", std::nullopt},
        {"open ", std::nullopt},
        {"QUIT", std::nullopt},
        {"started x 12 ", std::nullopt},
        {"started x -1", std::nullopt},
        {"started %2 1", std::nullopt},
        {"icon shown ", std::nullopt},
        {"icon visible", std::nullopt},
        {"autostart", std::nullopt},
        {"autostart failed", Message(Answer::plain(AnswerCase::autostartFailed))},
        {"autostart enabled", Message(Answer::autostart("enabled"))},
        {"autostart %66ailed", Message(Answer::autostart("failed"))},
        {"logs lines %FF", std::nullopt},
        {"logs lines a %zz", std::nullopt},
        {"logs", std::nullopt},
        {"logs lines ", Message(Answer::logs({""}))},
        {"unknown", std::nullopt},
        {"unknown a+b", std::nullopt},
        {"cancelled x", std::nullopt},
        {"picked a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, message] : rows) EXPECT_EQ(Message::fromLine(line), message) << line;
    // A status of "failed" comes back as the failure.
    EXPECT_EQ(Message::fromLine(Answer::autostart("failed").line()),
              Message(Answer::plain(AnswerCase::autostartFailed)));
}

// kind() groups by command word: both icon requests, both autostart requests and both logs
// requests share a kind. Each answer reports the kind of the request it answers; for example,
// cancelled belongs to save. An unknown answer's kind is the word it echoes, even one holding a
// space.
TEST(DesktopLauncherMessagesTest, KindsOfRequestsAndAnswers) {
    const std::pair<Request, std::string_view> requests[] = {
        {Request::start(""), "start"},       {Request::icon("", "", ""), "icon"},
        {Request::hideIcon(), "icon"},       {Request::save(""), "save"},
        {Request::pick(), "pick"},           {Request::place(""), "place"},
        {Request::autostart(), "autostart"}, {Request::setAutostart(true), "autostart"},
        {Request::notice(""), "notice"},     {Request::browse(""), "browse"},
        {Request::logs(), "logs"},           {Request::forgetLogs(), "logs"},
    };
    for (const auto& [request, kind] : requests) {
        EXPECT_EQ(Request::rawValue(request.kind()), kind) << request.line();
    }
    const std::pair<Answer, std::string> answers[] = {
        {Answer::started("a", 1), "start"},
        {Answer::refused("a"), "start"},
        {Answer::plain(AnswerCase::iconHidden), "icon"},
        {Answer::plain(AnswerCase::cancelled), "save"},
        {Answer::saved("a"), "save"},
        {Answer::plain(AnswerCase::pickCancelled), "pick"},
        {Answer::plain(AnswerCase::placeRefused), "place"},
        {Answer::plain(AnswerCase::autostartFailed), "autostart"},
        {Answer::plain(AnswerCase::noticeRefused), "notice"},
        {Answer::plain(AnswerCase::browseOpened), "browse"},
        {Answer::plain(AnswerCase::logsForgotten), "logs"},
        {Answer::logs({"x"}), "logs"},
        {Answer::unknown("start"), "start"},
        {Answer::unknown("a b"), "a b"},
    };
    for (const auto& [answer, kind] : answers) EXPECT_EQ(answer.kind(), kind) << answer.line();
}

// firstWord takes the text before the first space and decodes it when it decodes, otherwise it
// returns the raw text. The server echoes this word in an "unknown" answer.
TEST(DesktopLauncherMessagesTest, FirstWordIsDecodedWhenItDecodes) {
    const std::pair<std::string, std::string> rows[] = {
        {"%41 b", "A"}, {"a+b c", "a+b"},     {"", ""},
        {" x", ""},     {"notice", "notice"}, {"%FF", "%FF"},
    };
    for (const auto& [line, word] : rows) EXPECT_EQ(Request::firstWord(line), word) << line;
}

}  // namespace
}  // namespace kavri::desktoplaunchermessagestest
