/*
 * Checks the small text helpers by calling each with edge values and comparing the exact result:
 * bounded copying, number reading, IPv4 text, blank-line search and numbered texts. The message
 * output tests work differently: a RecordingPort takes the place of the window, and the tests read
 * back the pane changes and boxes it saw. The pane and its save flag outlive a single test, so a
 * test that measures them starts with reset_message_output and then fills the pane to a known
 * length.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "common/blank_line.h"
#include "common/bounded_text.h"
#include "common/ipv4_text.h"
#include "common/message_output.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "support/recording_port.h"

namespace tarnovex {
namespace {

// The results count the characters held after the call, not those asked for or added. An array of
// 8 holds 7 and the terminator, so appending "defghij" to "abc" keeps "defg" and gives 7, the
// whole length.
TEST(BoundedText, CopyAppendAndFormatNeverPassTheBound) {
    char buffer[8];
    EXPECT_EQ(copy_text(buffer, "abcdefghij"), 7u);
    EXPECT_STREQ(buffer, "abcdefg");
    copy_text(buffer, "abc");
    EXPECT_EQ(append_text(buffer, "defghij"), 7u);
    EXPECT_STREQ(buffer, "abcdefg");
    // "port-65535" has 10 characters. snprintf would return that 10, while this helper returns the
    // 7 it kept, so its result can be used directly as an offset into the buffer.
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%s-%d", "port", 65535), 7u);
    EXPECT_STREQ(buffer, "port-65");
    // With a capacity of zero there is no room even for a terminator, and the count is 0.
    EXPECT_EQ(copy_bounded(buffer, 0, "x"), 0u);
}

// Each reader at its ceiling and one past it: a number of any length ends at the ceiling
// and says so, never wraps.
TEST(NumberText, ReadersStopAtTheCeilingAndSaySo) {
    struct Decimal {
        std::string_view text;
        bool skip_white_space;  // read_decimal_text, else read_signed_digits
        bool has_digits;
        bool negative;
        bool above_ceiling;
        // Without its sign, which is in negative. Past the ceiling it holds the ceiling itself, so
        // above_ceiling alone tells 65535 from 65536.
        long long magnitude;
        // Counts skipped blanks, the sign and the digits beyond the ceiling: three blanks, a plus
        // and five digits make 9. It is 0 when no digit was found, even if a sign was there.
        std::size_t consumed;
    };
    const Decimal decimals[] = {
        {" \t\v+65535x", true, true, false, false, 65535, 9},
        {"65536", true, true, false, true, 65535, 5},
        {"-99999999999999999999999", true, true, true, true, 65535, 24},
        {" 80", false, false, false, false, 0, 0},
        {"-0", false, true, true, false, 0, 2},
        {"+", false, false, false, false, 0, 0},
    };
    for (const Decimal& d : decimals) {
        SCOPED_TRACE(std::string(d.text));
        const DecimalText n = d.skip_white_space ? read_decimal_text(d.text, 65535)
                                                 : read_signed_digits(d.text, 65535);
        EXPECT_EQ(n.has_digits, d.has_digits);
        EXPECT_EQ(n.negative, d.negative);
        EXPECT_EQ(n.above_ceiling, d.above_ceiling);
        EXPECT_EQ(n.magnitude, d.magnitude);
        EXPECT_EQ(n.consumed, d.consumed);
    }

    // A ceiling below one digit: the digit itself is already beyond it.
    const DecimalText small = read_decimal_text("2", 1);
    EXPECT_TRUE(small.above_ceiling);
    EXPECT_EQ(small.magnitude, 1);
    EXPECT_FALSE(read_decimal_text("1", 1).above_ceiling);
    // The digit f is 15, already above a ceiling of 9.
    EXPECT_TRUE(read_hex_digits("f", 9).above_ceiling);

    // The ceiling itself is still a value. Every refusal is -1, which no run of plain digits can
    // yield.
    EXPECT_EQ(plain_digits_value("2147483647", INT_MAX), INT_MAX);
    EXPECT_EQ(plain_digits_value("2147483648", INT_MAX), -1);
    EXPECT_EQ(plain_digits_value("007", INT_MAX), 7);
    // Unlike the readers above, this one wants digits from the first character to the last and
    // skips or ignores nothing.
    for (std::string_view refused : {"", "+1", " 1", "1 ", "1a"}) {
        EXPECT_EQ(plain_digits_value(refused, INT_MAX), -1) << refused;
    }

    // Reading stops at the semicolon, and digits tells the caller where: 16 characters in.
    const HexText largest = read_hex_digits("7fffFFFFffffffff;", LLONG_MAX);
    EXPECT_FALSE(largest.above_ceiling);
    EXPECT_EQ(largest.value, LLONG_MAX);
    EXPECT_EQ(largest.digits, 16u);
    // One above LLONG_MAX. The digits are still counted to the end, so the caller can step over a
    // number too large to hold.
    const HexText beyond = read_hex_digits("8000000000000000", LLONG_MAX);
    EXPECT_TRUE(beyond.above_ceiling);
    EXPECT_EQ(beyond.digits, 16u);
    // The value decides, not the number of digits: leading zeros may run past sixteen places
    // without reaching the ceiling.
    const HexText zeros = read_hex_digits("000000000000000000001a", LLONG_MAX);
    EXPECT_FALSE(zeros.above_ceiling);
    EXPECT_EQ(zeros.value, 0x1a);
    EXPECT_EQ(read_hex_digits("g1", LLONG_MAX).digits, 0u);
}

// CR LF CR LF anywhere wins over a bare LF LF before it; the byte-at-a-time reader sees a form
// only where it ends.
TEST(Ipv4Text, ValidatesFourDecimalNumbersUpTo255) {
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"1.2.3.4", 1},
        {"0.0.0.0", 1},
        {"255.255.255.255", 1},
        {"1.2.3", -1},
        {"1.2.3.256", -1},
        {"-1.2.3.4", -1},
        {"1.2.3.4x", 1},         // what follows the fourth number is not examined
        {"1.2.3.4.5", 1},        // nor a fifth number
        {"010.000.000.001", 1},  // leading zeros are decimal digits
        {"+1.2.3.4", 1},         // a sign is part of a decimal number
        {"-0.0.0.0", 1},         // minus zero is zero
        {"", -1},
        {"1..2.3", -1},
        {"a.b.c.d", -1},
        {"1.2.3.", -1},
        {"1 .2.3.4", -1},
        {"99999999999999999999999.1.1.1", -1},  // too long a number reads as too large
        {"1.2.3.00000000000000000000000000000004", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_ipv4_text(c.text), c.expected);
    }
    // A null pointer gets the same -1 as bad text.
    EXPECT_EQ(is_valid_ipv4_text(nullptr), -1);
}

// The result names the form that was found, not its place: "a\n\nb" gives "\n\n" without the b
// behind it.
TEST(BlankLine, FormsInTheirOrderOfPreference) {
    // LF LF stands at offset 15 and CR LF CR LF at 21, so taking the first form met would give the
    // wrong answer here.
    const std::string mixed = "HTTP/1.1 200 OK\n\nX: y\r\n\r\n";
    EXPECT_STREQ(blank_line_within(mixed.data(), static_cast<int>(mixed.size())), "\r\n\r\n");
    EXPECT_STREQ(blank_line_within("a\n\nb", 4), "\n\n");
    EXPECT_STREQ(blank_line_within("a\r\rb", 4), "\r\r");
    EXPECT_EQ(blank_line_within("a\r\nb\r\n", 6), nullptr);
    // The length given to the constructor keeps the zero byte. The search must go by the count it
    // is handed, since a string function would stop after the a.
    const std::string with_zero("a\0\n\n", 4);
    EXPECT_STREQ(blank_line_within(with_zero.data(), 4), "\n\n");

    EXPECT_STREQ(blank_line_ending_at("a\r\n\r\n", 5), "\r\n\r\n");
    EXPECT_STREQ(blank_line_ending_at("a\r\n\n", 4), "\n\n");
    // Only the last bytes count. The LF LF ended one byte earlier, so a caller that skips a byte
    // misses it.
    EXPECT_EQ(blank_line_ending_at("a\n\nb", 4), nullptr);
    EXPECT_EQ(blank_line_ending_at("\n", 1), nullptr);
}

TEST(Texts, NumberedTextsAreExactAndGapsAreEmpty) {
    EXPECT_STREQ(text(1404), "TRUE");
    EXPECT_STREQ(text(1403), "FALSE");
    EXPECT_STREQ(text(1617),
                 "Please push a button of \"Clear\" if you close all the connections. ");
    EXPECT_STREQ(
        text(1613),
        "To restart the server,\r\nPlease start the server \r\n after stopping the server.");
    // The doubled percent sign comes back as stored, because text() does no formatting.
    EXPECT_NE(std::string(text(1460)).find("and \\, %%  cannot registration..."),
              std::string::npos);
    // A number without a text gives an empty string rather than null, so the result can go
    // straight to a string function.
    EXPECT_STREQ(text(1415), "");
    EXPECT_STREQ(text(1659), "");
    EXPECT_STREQ(text(1400), "");
    EXPECT_STREQ(text(1662), "");
}

TEST(MessageOutput, TrimKeepsTheNewestTextAndKindsDriveTheFlag) {
    testing::RecordingPort port;
    reset_message_output();
    // Fill the pane to 2990 characters: 2990 = 23 lines of 130.
    std::string filler(127, 'x');
    // Each line is 127 characters, a colon, an empty second part and CR LF: 127 + 1 + 2 = 130.
    for (int i = 0; i < 23; ++i) {
        append_output_line(filler.c_str(), "", "output");
    }
    ASSERT_EQ(output_pane_length(), 2990u);
    EXPECT_EQ(changed_since_save(), 0);
    // A 20-character line ("0123456789abcdef" ":" "" "\r\n" is 19; one more letter) cuts 20.
    append_output_line("0123456789abcdefg", "", "save");
    // 2990 + 20 would pass the limit, so as many characters leave at the front as arrive at the
    // end. The cut counts characters, not lines, and may split the oldest line.
    EXPECT_EQ(output_pane_length(), 2990u);
    EXPECT_TRUE(port.saw("pane 1082 cut 20 + 0123456789abcdefg:\r\n"));
    EXPECT_EQ(port.pane_text(1082).substr(port.pane_text(1082).size() - 20),
              "0123456789abcdefg:\r\n");
    // The kind "save" raises the flag and "saved" clears it. "output" leaves it as it was, which
    // is why the 23 filler lines did not raise it.
    EXPECT_EQ(changed_since_save(), 1);
    append_output_line("a", "b", "saved");
    EXPECT_EQ(changed_since_save(), 0);
    append_output_line("a", "b", "output");
    EXPECT_EQ(changed_since_save(), 0);
}

// The cut starts at a pane of exactly 3000 characters, not one past it.
TEST(MessageOutput, TrimStartsWhenTheLineBringsThePaneToExactly3000) {
    struct Case {
        const char* name;
        std::string first;  // the line is first + ":" + "\r\n"
        // Brings the pane back to 2990, not just below 3000: 2990 + 7 + 3 = 3000 cuts 10, and one
        // character more cuts 11. A line that ends at 2999 is recorded with a cut of 0.
        std::size_t cut;
        std::size_t length_after;
    };
    const Case cases[] = {
        {"to 2999: kept whole", std::string(6, 'a'), 0, 2999},
        {"to exactly 3000: cut", std::string(7, 'b'), 10, 2990},
        {"to 3001: cut", std::string(8, 'c'), 11, 2990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each case, so that saw() cannot match an event left by the case before.
        testing::RecordingPort port;
        reset_message_output();
        const std::string filler(127, 'x');  // 130-character lines
        for (int i = 0; i < 23; ++i) {
            append_output_line(filler.c_str(), "", "output");
        }
        ASSERT_EQ(output_pane_length(), 2990u);
        append_output_line(c.first.c_str(), "", "output");
        EXPECT_TRUE(port.saw("pane 1082 cut " + std::to_string(c.cut) + " + " + c.first + ":\r\n"))
            << port.events().back();
        EXPECT_EQ(output_pane_length(), c.length_after);
    }
    reset_message_output();
}

TEST(MessageOutput, BoxesByKindAndScriptedAnswers) {
    testing::RecordingPort port;
    EXPECT_EQ(show_message_box("t", "c", 0), 0);
    EXPECT_EQ(show_message_box("t", "c", 7), 0);
    // Must come before the box it answers. The scripted answer is returned in place of a box, so
    // this call adds nothing to boxes().
    set_next_answer(answer_no);
    EXPECT_EQ(show_message_box("save?", "confirms", 3), -10);
    // The one box comes from the first two calls, as its "c | t" shows: one of the kinds 0 and 7
    // opens a box and the other does not, though both return 0.
    ASSERT_EQ(port.boxes().size(), 1u);
    EXPECT_EQ(port.boxes()[0], "c | t");
}

}  // namespace
}  // namespace tarnovex
