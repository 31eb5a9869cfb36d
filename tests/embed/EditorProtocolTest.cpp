// The editor protocol's lines: what each side may send, what is refused, and
// values that survive the trip exactly.
#include "EditorProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using editorlink::Kind;
using editorlink::Message;
using editorlink::Sender;

// One line that parse must refuse when it comes from the given side. Matching only a part of the
// reason leaves the rest of the wording free to change.
struct Refusal {
    const char* line;
    Sender from;
    const char* why; // a part of the reason given
};

TEST(EditorProtocol, MalformedLinesAreRefusedWithAReason)
{
    // Several rows sit just past a limit. 4294967300 is 2^32 + 4, so an id cut to 32 bits would
    // turn into the valid parameter 4. 1e39 fits a double but exceeds the largest float, about
    // 3.4e38. A leading space is reported as an empty message and not as a spacing fault, so the
    // message name is judged before the spacing of the fields. The last rows swap the sender,
    // since a well-formed line is still refused from the wrong side.
    const Refusal cases[] = {
        {"", Sender::Plugin, "empty"},
        {"sett 4 1", Sender::Plugin, "unknown message 'sett'"},
        {"SET 4 1", Sender::Plugin, "unknown message"},
        {"set 4", Sender::Plugin, "takes 2 fields, not 1"},
        {"set 4 1 2", Sender::Plugin, "takes 2 fields, not 3"},
        {"set  4 1", Sender::Plugin, "single spaces"},
        {"set 4 1 ", Sender::Plugin, "single spaces"},
        {" set 4 1", Sender::Plugin, "empty"},
        {"set 14 1", Sender::Plugin, "not a parameter (0..13)"},
        {"set -1 1", Sender::Plugin, "not a parameter"},
        {"set 04 1", Sender::Plugin, "not a parameter"},
        {"set 4294967300 1", Sender::Plugin, "not a parameter"},
        {"set 4 nan", Sender::Plugin, "not a finite number"},
        {"set 4 inf", Sender::Plugin, "not a finite number"},
        {"set 4 1e39", Sender::Plugin, "not a finite number"},
        {"set 4 0,5", Sender::Plugin, "not a finite number"},
        {"set 4 +1", Sender::Plugin, "not a finite number"},
        {"set 4 0x10", Sender::Plugin, "not a finite number"},
        {"set 4 1\t", Sender::Plugin, "control byte"},
        {"band 5 1", Sender::Plugin, "not a band (0..4)"},
        {"hello", Sender::Plugin, "takes 1 field, not 0"},
        {"hello one", Sender::Plugin, "version 'one'"},
        {"hello 0", Sender::Plugin, "version '0'"},
        {"state", Sender::Plugin, "without its XML"},
        {"state ", Sender::Plugin, "without its XML"},
        {"state <a>\\x</a>", Sender::Plugin, "unknown escape \\x"},
        {"state <a>\\", Sender::Plugin, "inside an escape"},
        // Each side sends only its own messages.
        {"ready", Sender::Plugin, "not a message the plug-in sends"},
        {"begin 4", Sender::Plugin, "not a message the plug-in sends"},
        {"bandend 1", Sender::Plugin, "not a message the plug-in sends"},
        {"state <plist/>", Sender::Editor, "not a message the editor sends"},
        {"ready now", Sender::Editor, "takes 0 fields, not 1"},
        {"end 20", Sender::Editor, "not a parameter"},
        {"bandbegin 9", Sender::Editor, "not a band"},
    };
    for (const Refusal& c : cases) {
        Message m;
        std::string why;
        EXPECT_FALSE(editorlink::parse(c.line, c.from, m, why)) << "'" << c.line << "'";
        EXPECT_NE(std::string::npos, why.find(c.why)) << "'" << c.line << "': " << why;
    }
    // A NUL byte inside a line.
    Message m;
    std::string why;
    // The length 8 is needed: "set 4 1" is 7 characters and the NUL is the eighth. Built without a
    // length, the string would end before the NUL and be a valid line.
    EXPECT_FALSE(editorlink::parse(std::string("set 4 1\0", 8), Sender::Plugin, m, why));
    EXPECT_NE(std::string::npos, why.find("control byte")) << why;
}

TEST(EditorProtocol, EveryMessageReadsBackAsItWasWritten)
{
    // A line made by one of the writer functions, with the fields parse must give back. Kinds that
    // carry no id or value expect 0 there.
    struct Case {
        std::string line;
        Sender from;
        Kind kind;
        unsigned id;
        float value;
    };
    // The numbers are picked to show lost precision. 0.1f has no exact binary form, 0.333333343f
    // needs all nine digits to come back as the same float, and the largest float would overflow
    // if it were rounded up in print. Ids 13 and 4 are the last valid parameter and band.
    const Case cases[] = {
        {editorlink::hello(), Sender::Plugin, Kind::Hello, 0, 0},
        {editorlink::ready(), Sender::Editor, Kind::Ready, 0, 0},
        {editorlink::set(4, -128), Sender::Plugin, Kind::Set, 4, -128},
        {editorlink::set(13, 0.1f), Sender::Editor, Kind::Set, 13, 0.1f},
        {editorlink::set(0, 1e-7f), Sender::Editor, Kind::Set, 0, 1e-7f},
        {editorlink::set(6, -0.0f), Sender::Plugin, Kind::Set, 6, -0.0f},
        {editorlink::set(5, std::numeric_limits<float>::max()), Sender::Plugin, Kind::Set, 5,
         std::numeric_limits<float>::max()},
        {editorlink::begin(4), Sender::Editor, Kind::Begin, 4, 0},
        {editorlink::end(4), Sender::Editor, Kind::End, 4, 0},
        {editorlink::band(4, 1.75f), Sender::Editor, Kind::Band, 4, 1.75f},
        {editorlink::band(0, 0.333333343f), Sender::Plugin, Kind::Band, 0, 0.333333343f},
        {editorlink::bandBegin(2), Sender::Editor, Kind::BandBegin, 2, 0},
        {editorlink::bandEnd(2), Sender::Editor, Kind::BandEnd, 2, 0},
    };
    for (const Case& c : cases) {
        // This has to stop the test, because back() on an empty string is undefined.
        ASSERT_FALSE(c.line.empty());
        ASSERT_EQ('\n', c.line.back()) << c.line;
        // The writers end a line with a newline, while parse takes the line without it.
        std::string line = c.line.substr(0, c.line.size() - 1);
        Message m;
        std::string why;
        ASSERT_TRUE(editorlink::parse(line, c.from, m, why)) << line << ": " << why;
        EXPECT_EQ(c.kind, m.kind) << line;
        if (c.kind == Kind::Hello) {
            EXPECT_EQ(editorlink::kVersion, m.version);
        }
        EXPECT_EQ(c.id, m.id) << line;
        EXPECT_EQ(c.value, m.value) << line;
        // The equality above treats -0.0f and 0.0f as the same, so a lost minus sign would only
        // show here.
        EXPECT_EQ(std::signbit(c.value), std::signbit(m.value)) << line;
    }
}

TEST(EditorProtocol, StateKeepsEveryByteOfTheXmlOnOneLine)
{
    // Holds the bytes most likely to be damaged: line feeds, a carriage return, a tab, a backslash
    // that must not be taken for an escape, and a two-byte UTF-8 character.
    const std::string xml = "<?xml version=\"1.0\"?>\n<plist>\r\n\t<string>a\\b \xc3\xa9</string>\n</plist>\n";
    std::string line = editorlink::state(xml);
    // find gives the first newline, so this proves that the closing one is the only one and that
    // those inside the XML were escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    Message m;
    std::string why;
    ASSERT_TRUE(editorlink::parse(line.substr(0, line.size() - 1), Sender::Plugin, m, why)) << why;
    EXPECT_EQ(Kind::State, m.kind);
    EXPECT_EQ(xml, m.state);
}

TEST(EditorProtocol, ReaderCutsLinesAcrossReadsAndDropsOverlongOnes)
{
    editorlink::LineReader reader;
    std::string line, why;
    // Seven bytes without a newline: the text looks complete, but the reader must hold it back
    // because more digits could follow.
    reader.append("set 4 1", 7);
    EXPECT_EQ(editorlink::LineReader::Result::None, reader.next(line, why));
    // These nine bytes finish the first line, carry a whole second one and leave "be" waiting, so
    // a single append has to serve two calls of next.
    reader.append("\nend 4\nbe", 9);
    ASSERT_EQ(editorlink::LineReader::Result::Line, reader.next(line, why));
    EXPECT_EQ("set 4 1", line);
    ASSERT_EQ(editorlink::LineReader::Result::Line, reader.next(line, why));
    EXPECT_EQ("end 4", line);
    EXPECT_EQ(editorlink::LineReader::Result::None, reader.next(line, why));

    // The half line "be" becomes part of an overlong one, sent in pieces; it
    // is reported once and the line after it comes through whole.
    std::string chunk(64 * 1024, 'x');
    int refused = 0;
    // Six chunks of 65536 bytes make 393216 bytes with no newline. The reader is drained after
    // each chunk, so a reader that reported the same line again with every piece would push the
    // count above 1.
    for (int i = 0; i < 6; ++i) {
        reader.append(chunk.data(), chunk.size());
        while (reader.next(line, why) == editorlink::LineReader::Result::Refused) ++refused;
    }
    // The first newline ends the overlong line, and reading must pick up cleanly right after it.
    reader.append("\nready\n", 7);
    editorlink::LineReader::Result r;
    while ((r = reader.next(line, why)) == editorlink::LineReader::Result::Refused) ++refused;
    EXPECT_EQ(1, refused);
    // At least one call of next has followed the refusal by now, so a result other than Refused
    // must leave the reason text in place.
    EXPECT_NE(std::string::npos, why.find("longer than"));
    ASSERT_EQ(editorlink::LineReader::Result::Line, r);
    EXPECT_EQ("ready", line);
}

} // namespace
