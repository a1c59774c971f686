#include <gtest/gtest.h>

#include <string>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "support/recording_port.h"

namespace tarnovex {
namespace {

TEST(BoundedText, CopyAppendAndFormatNeverPassTheBound) {
    char buffer[8];
    EXPECT_EQ(copy_text(buffer, "abcdefghij"), 7u);
    EXPECT_STREQ(buffer, "abcdefg");
    copy_text(buffer, "abc");
    EXPECT_EQ(append_text(buffer, "defghij"), 7u);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%s-%d", "port", 65535), 7u);
    EXPECT_STREQ(buffer, "port-65");
    EXPECT_EQ(copy_bounded(buffer, 0, "x"), 0u);
}

TEST(Texts, NumberedTextsAreExactAndGapsAreEmpty) {
    EXPECT_STREQ(text(1404), "TRUE");
    EXPECT_STREQ(text(1403), "FALSE");
    EXPECT_STREQ(text(1617),
                 "Please push a button of \"Clear\" if you close all the connections. ");
    EXPECT_STREQ(
        text(1613),
        "To restart the server,\r\nPlease start the server \r\n after stopping the server.");
    EXPECT_NE(std::string(text(1460)).find("and \\, %%  cannot registration..."),
              std::string::npos);
    EXPECT_STREQ(text(1415), "");
    EXPECT_STREQ(text(1659), "");
    EXPECT_STREQ(text(1400), "");
    EXPECT_STREQ(text(1673), "");
}

TEST(MessageOutput, TrimKeepsTheNewestTextAndKindsDriveTheFlag) {
    testing::RecordingPort port;
    reset_message_output();
    // Fill the pane to 2990 characters: 2990 = 23 lines of 130.
    std::string filler(127, 'x');
    for (int i = 0; i < 23; ++i) {
        append_output_line(filler.c_str(), "", "output");
    }
    ASSERT_EQ(output_pane_length(), 2990u);
    EXPECT_EQ(changed_since_save(), 0);
    // A 20-character line ("0123456789abcdef" ":" "" "\r\n" is 19; one more letter) cuts 20.
    append_output_line("0123456789abcdefg", "", "save");
    EXPECT_EQ(output_pane_length(), 2990u);
    EXPECT_TRUE(port.saw("pane 1082 cut 20 + 0123456789abcdefg:\r\n"));
    EXPECT_EQ(port.pane_text(1082).substr(port.pane_text(1082).size() - 20),
              "0123456789abcdefg:\r\n");
    EXPECT_EQ(changed_since_save(), 1);
    append_output_line("a", "b", "saved");
    EXPECT_EQ(changed_since_save(), 0);
    append_output_line("a", "b", "output");
    EXPECT_EQ(changed_since_save(), 0);
}

TEST(MessageOutput, BoxesByKindAndScriptedAnswers) {
    testing::RecordingPort port;
    EXPECT_EQ(show_message_box("t", "c", 0), 0);
    EXPECT_EQ(show_message_box("t", "c", 7), 0);
    set_next_answer(answer_no);
    EXPECT_EQ(show_message_box("save?", "confirms", 3), -10);
    ASSERT_EQ(port.boxes().size(), 1u);
    EXPECT_EQ(port.boxes()[0], "c | t");
}

}  // namespace
}  // namespace tarnovex
