// The five logs: records, modes, thresholds, pane trimming, files and rotation.
#include "logging/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/texts.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "support/file_bytes.h"
#include "support/gate.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// 09:05:03 on 14 June 2009, local time.
std::time_t june_14_2009() {
    // tm_year counts from 1900 and tm_mon from zero, so 5 is June.
    std::tm t{};
    t.tm_year = 2009 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    // A negative value lets mktime work out daylight saving itself. With a fixed 0 or 1 the hour
    // could shift in some time zones, and the expected "9:5:3" would no longer match.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Writes straight into the live settings array that `field` points at, under the settings lock,
// since other threads may be reading the mode. The array must have room for the code and its
// terminator.
void set_mode(char* field, const char* mode) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    std::strcpy(field, mode);
}

// One of the four logs with a mode: how to make a record, what the record then is.
struct ModedLog {
    const char* name;
    // A function rather than a stored pointer, so settings() is called when a test needs the field
    // and not while this table is being initialised.
    char* (*mode)();
    int pane;
    const char* file;
    int (*produce)();
    int (*flush)();
    // The exact text one produce() leaves. The access record contains the time, so a test that
    // compares it must first fix the clock to june_14_2009().
    const char* record;
};

char request_line[] = "GET http://example.test/ HTTP/1.1\r\n";
char status_line[] = "HTTP/1.1 200 OK\r\n";

const ModedLog moded_logs[] = {
    {"access", [] { return settings().ACCESS_LOG; }, control::access_log_pane, "access_log",
     [] {
         // log_access takes the request and status lines as writable text, so each call gets its
         // own copies and the shared lines stay intact for the other logs and later runs.
         char request[64];
         char status[64];
         std::strcpy(request, request_line);
         std::strcpy(status, status_line);
         return log_access("127.0.0.1", "example.test", "127.0.0.2", "80", request, status,
                           "\r\n\r\n");
     },
     flush_access_log,
     "127.0.0.1 - example.test[127.0.0.2]:80 - [2009/6/14/9:5:3] "
     "\"GET http://example.test/ HTTP/1.1\" \"HTTP/1.1 200 OK\"\r\n"},
    {"send", [] { return settings().SEND_HEADER_LOG; }, control::send_log_pane, "send_log",
     [] { return log_request_header(request_line, "Host: example.test\r\n\r\n"); }, flush_send_log,
     "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"},
    {"recv", [] { return settings().RECV_HEADER_LOG; }, control::recv_log_pane, "recv_log",
     [] { return log_response_header(status_line, "Server: t\r\n\r\n"); }, flush_recv_log,
     "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"},
    {"pair", [] { return settings().SEND_RECV_HEADER_LOG; }, control::send_recv_log_pane,
     "send_recv_log",
     [] {
         // The pair record is the request line and headers, a separator line, then the status line
         // and headers, all kept as one record.
         return log_header_pair(request_line, "Host: example.test\r\n\r\n", status_line,
                                "Server: t\r\n\r\n");
     },
     flush_send_recv_log,
     "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"
     "-----------------------------------------------------------------------\r\n"
     "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"},
};

class LogsTest : public ::testing::Test {
  protected:
    // The members below are built before SetUp runs and destroyed after TearDown, so the recording
    // port is there for the whole test body and both resets.
    void SetUp() override {
        reset_settings();
        reset_logs_for_test();
    }
    // The hook, the fixed time, the pending texts and the settings outlive the fixture object. Any
    // of them left set would leak into the next test in the same process.
    void TearDown() override {
        set_log_write_hook_for_test(nullptr);
        reset_logs_for_test();
        set_log_time_for_test(0);
        reset_settings();
    }
    testing::TempDir dir;
    testing::RecordingPort port;
};

// A record is the address, the verdict text and CR LF, with nothing put in between: the colon
// belongs to the verdict. An empty address therefore leaves a line that starts with the colon.
TEST_F(LogsTest, IpLogGoesToPaneAndFileWithCrLf) {
    log_client_verdict("127.0.0.1", text(1625));
    log_client_verdict("10.1.2.3", text(1623));
    log_client_verdict("", text(1622));
    EXPECT_EQ(port.pane_text(control::ip_log_pane), "");  // nothing until a flush
    EXPECT_FALSE(fs::exists("ip_log"));

    flush_ip_log();
    const std::string expected = "127.0.0.1:allowed\r\n10.1.2.3:block and shutout\r\n:shutout\r\n";
    EXPECT_EQ(port.pane_text(control::ip_log_pane), expected);
    EXPECT_EQ(read_file("ip_log"), expected);

    // An empty pending text touches neither pane nor file.
    port.clear();
    flush_ip_log();
    EXPECT_TRUE(port.events().empty());
    EXPECT_EQ(read_file("ip_log"), expected);
}

TEST_F(LogsTest, IpLogFlushesItselfAtItsThreshold) {
    // 16 + 2 + 8 = 26-byte records; the 156th brings the text to 4056 >= 4049.
    const std::string address = "192.168.100.200:";
    for (int i = 0; i < 155; ++i) {
        log_client_verdict(address.c_str(), text(1625));
    }
    // 155 records make 155 * 26 = 4030 characters, 19 short of the threshold, so nothing has been
    // written yet.
    EXPECT_FALSE(fs::exists("ip_log"));
    log_client_verdict(address.c_str(), text(1625));
    ASSERT_TRUE(fs::exists("ip_log"));
    // The record that reaches the threshold goes out in the same flush, so all 156 arrive and none
    // stays pending.
    EXPECT_EQ(read_file("ip_log").size(), 156u * 26u);
    EXPECT_EQ(port.pane_text(control::ip_log_pane).size(), 156u * 26u);
}

TEST_F(LogsTest, EachModeSendsRecordsWhereItSays) {
    set_log_time_for_test(june_14_2009());
    struct Mode {
        const char* code;
        bool pane;
        bool file;
    };
    // "0" is pane only, "1" file only, "2" both and "3" neither.
    const Mode modes[] = {
        {"0", true, false}, {"1", false, true}, {"2", true, true}, {"3", false, false}};
    for (const ModedLog& log : moded_logs) {
        for (const Mode& mode : modes) {
            SCOPED_TRACE(std::string(log.name) + " mode " + mode.code);
            // A flush appends to its file, so the file left by the previous mode has to go before
            // the content can be compared with a single record.
            fs::remove(log.file);
            port.clear();
            set_mode(log.mode(), mode.code);
            // Both calls report 1 in every mode, even in "3", where the record is dropped. The
            // result does not tell whether anything was written.
            EXPECT_EQ(log.produce(), 1);
            EXPECT_EQ(log.flush(), 1);
            EXPECT_EQ(port.pane_text(log.pane), mode.pane ? log.record : "");
            EXPECT_EQ(fs::exists(log.file), mode.file);
            if (mode.file) {
                EXPECT_EQ(read_file(log.file), log.record);
            }
            // With "3" no record exists at all: switching back does not bring it.
            set_mode(log.mode(), "2");
            // Mode "2" would show any text still pending. The pane must stay as it was, which also
            // proves that the first flush emptied the text in the other modes.
            log.flush();
            EXPECT_EQ(port.pane_text(log.pane), mode.pane ? log.record : "");
            reset_logs_for_test();
        }
    }
}

TEST_F(LogsTest, ModeIsReadAgainAtTheFlush) {
    // A record made in mode "0" that is flushed after the switch to "1" goes to the file.
    set_mode(settings().SEND_HEADER_LOG, "0");
    log_request_header("GET / HTTP/1.1\r\n", "\r\n");
    set_mode(settings().SEND_HEADER_LOG, "1");
    flush_send_log();
    EXPECT_EQ(port.pane_text(control::send_log_pane), "");
    // The producer looks at the mode only to decide whether a record is kept; where it goes is
    // settled by the mode at flush time.
    EXPECT_EQ(read_file("send_log"), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(LogsTest, ProducersFlushAtTheirThresholds) {
    struct Case {
        const char* name;
        int pane;
        // The pending length at which a producer flushes by itself. Reaching it is enough; it need
        // not be passed.
        std::size_t threshold;
        int (*produce)(const std::string& filler);
    };
    const Case cases[] = {
        {"ip", control::ip_log_pane, 4049,
         [](const std::string& f) { return log_client_verdict(f.c_str(), ""); }},
        {"access", control::access_log_pane, 75001,
         [](const std::string& f) {
             // log_access needs writable text, so the filler is copied. data() of the copy is
             // null-terminated, as the call requires.
             std::string request = f;
             char status[] = "";
             return log_access("", "", "", "", request.data(), status, "");
         }},
        {"send", control::send_log_pane, 19201,
         [](const std::string& f) { return log_request_header("", f.c_str()); }},
        {"recv", control::recv_log_pane, 19201,
         [](const std::string& f) { return log_response_header("", f.c_str()); }},
        {"pair", control::send_recv_log_pane, 38501,
         [](const std::string& f) { return log_header_pair("", f.c_str(), "", ""); }},
    };
    // The access record includes the time, whose length varies with its digits. A fixed time keeps
    // the overhead measured below valid for the records that follow.
    set_log_time_for_test(june_14_2009());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a record adds around its filler.
        port.clear();
        // An empty filler leaves just the fixed part of the record. For the ip log that is the CR
        // LF, 2 characters; for the send and recv logs it is nothing, so their overhead is 0.
        c.produce("");
        // Flushing all five spares the loop from knowing which one belongs to the case; the logs
        // with no pending text write nothing.
        for (auto f : {flush_ip_log, flush_access_log, flush_send_log, flush_recv_log,
                       flush_send_recv_log}) {
            f();
        }
        const std::size_t overhead = port.pane_text(c.pane).size();
        reset_logs_for_test();
        port.clear();

        // One character short of the threshold: it stays pending.
        c.produce(std::string(c.threshold - 1 - overhead, 'x'));
        EXPECT_TRUE(port.events().empty());
        // The next record reaches it and the producer flushes at once.
        c.produce("y");
        // The pending threshold - 1 characters, plus "y", plus one more overhead. For the ip log
        // this is 4048 + 3 = 4051, which equals 4049 + 2.
        EXPECT_EQ(port.pane_text(c.pane).size(), c.threshold + overhead);
        // A single event shows that both records left in one write, not one write each.
        EXPECT_EQ(port.events().size(), 1u);
        reset_logs_for_test();
    }
}

TEST_F(LogsTest, ARecordThatDoesNotFitFlushesThePendingTextFirst) {
    // send_log holds 38397 characters; 19000 pending plus 20000 would not fit.
    set_mode(settings().SEND_HEADER_LOG, "1");
    const std::string first(19000, 'a');
    const std::string second(20000, 'b');
    // 19000 is below the 19201 at which this log flushes itself, so the first record is left
    // pending.
    log_request_header("", first.c_str());
    EXPECT_FALSE(fs::exists("send_log"));
    // 39000 characters would pass the capacity, so the first record is written out to make room.
    // The second is itself over the threshold and goes out within the same call, which is why no
    // explicit flush is needed before reading the file.
    log_request_header("", second.c_str());
    EXPECT_EQ(read_file("send_log"), first + second);
}

TEST_F(LogsTest, ARecordLargerThanTheWholeCapacityIsCut) {
    set_mode(settings().SEND_HEADER_LOG, "2");
    const std::string huge(50000, 'h');
    log_request_header("GET / HTTP/1.1\r\n", huge.c_str());
    // The cut falls at the end: the 16 characters of the request line survive, followed by 38381
    // of the 50000 filler characters. The result is over the threshold, so the producer has
    // already flushed it.
    const std::string kept = ("GET / HTTP/1.1\r\n" + huge).substr(0, 38397);
    EXPECT_EQ(read_file("send_log"), kept);
    EXPECT_EQ(port.pane_text(control::send_log_pane), kept);
    // Nothing of it lingers for the next flush.
    port.clear();
    flush_send_log();
    EXPECT_TRUE(port.events().empty());
}

TEST_F(LogsTest, FullPaneLosesAsManyCharactersFromItsStartAsTheNewTextHas) {
    // The ip pane keeps 30719 characters. Fill it to exactly the limit: no cut yet.
    const std::string line(1021, 'p');  // 1023-character records with CR LF
    std::string shown;
    // 30 records of 1023 characters make 30690. The last one adds 27 + 2 = 29 and brings the pane
    // to exactly 30719.
    for (int i = 0; i < 30; ++i) {
        log_client_verdict(line.c_str(), "");
        flush_ip_log();
        shown += line + "\r\n";
    }
    log_client_verdict(std::string(27, 'q').c_str(), "");
    flush_ip_log();
    shown += std::string(27, 'q') + "\r\n";
    ASSERT_EQ(shown.size(), 30719u);
    EXPECT_EQ(port.pane_text(control::ip_log_pane), shown);
    for (const std::string& event : port.events()) {
        // The number after "cut" is how many characters are removed from the start of the pane
        // before the new text is appended.
        EXPECT_NE(event.find("pane 1004 cut 0 + "), std::string::npos) << event;
    }

    log_client_verdict("10.0.0.1", ":allowed");  // 18 characters
    flush_ip_log();
    EXPECT_TRUE(port.saw("pane 1004 cut 18 + 10.0.0.1:allowed\r\n"));
    // The cut counts characters and not lines, so the oldest line stays in the pane without its
    // first 18 characters.
    EXPECT_EQ(port.pane_text(control::ip_log_pane), shown.substr(18) + "10.0.0.1:allowed\r\n");
}

TEST_F(LogsTest, RotatedNameIsTheLocalTimeWithoutLeadingZeros) {
    std::time_t when = june_14_2009();
    std::tm local{};
    localtime_r(&when, &local);
    char name[80];
    rotated_log_name(name, sizeof name, "access_log", local);
    EXPECT_STREQ(name, "access_log.2009_6_14_9_5_3");
    // A small bound cuts, never overflows.
    char small[12];
    rotated_log_name(small, sizeof small, "access_log", local);
    EXPECT_STREQ(small, "access_log.");
}

TEST_F(LogsTest, FileThatPassesTheRotationSizeMovesAsideAndTheNextFlushStartsAFreshOne) {
    set_log_time_for_test(june_14_2009());
    set_mode(settings().RECV_HEADER_LOG, "1");
    const std::string block(10000, 'r');
    std::size_t written = 0;
    // The size is 1048576, so the loop ends after 105 blocks: 104 make 1040000, which is still
    // within it, and 105 make 1050000.
    while (written <= static_cast<std::size_t>(log_rotation_size)) {
        // The file must still be in place before each further write, so a move that came too early
        // fails here.
        ASSERT_TRUE(fs::exists("recv_log") || written == 0);
        log_response_header("", block.c_str());
        flush_recv_log();
        written += block.size();
    }
    // The flush that passed the size moved the file.
    EXPECT_FALSE(fs::exists("recv_log"));
    ASSERT_TRUE(fs::exists("recv_log.2009_6_14_9_5_3"));
    // The size is checked after the write, so the block that passed the limit is in the moved file
    // and not in the fresh one.
    EXPECT_EQ(fs::file_size("recv_log.2009_6_14_9_5_3"), written);

    log_response_header("HTTP/1.1 204 No Content\r\n", "\r\n");
    flush_recv_log();
    EXPECT_EQ(read_file("recv_log"), "HTTP/1.1 204 No Content\r\n\r\n");
}

// A file of exactly the rotation size stays; only one that has grown past it moves.
TEST_F(LogsTest, AFileOfExactlyTheRotationSizeStaysWhereItIs) {
    set_log_time_for_test(june_14_2009());
    set_mode(settings().RECV_HEADER_LOG, "1");
    {
        std::ofstream grow("recv_log", std::ios::binary);
        // One character short of the limit, written without the log code. The rotation must
        // therefore go by the size of the file on disk and not by a count of what the log itself
        // has written.
        grow << std::string(log_rotation_size - 1, 'r');
    }
    // Brings the file to exactly 1048576, which is not past the size.
    log_response_header("", "z");
    flush_recv_log();
    ASSERT_TRUE(fs::exists("recv_log"));
    EXPECT_EQ(fs::file_size("recv_log"), 1048576u);
    EXPECT_FALSE(fs::exists("recv_log.2009_6_14_9_5_3"));

    log_response_header("", "z");
    flush_recv_log();
    EXPECT_FALSE(fs::exists("recv_log"));
    ASSERT_TRUE(fs::exists("recv_log.2009_6_14_9_5_3"));
    EXPECT_EQ(fs::file_size("recv_log.2009_6_14_9_5_3"), 1048577u);
}

TEST_F(LogsTest, RotationNeverOverwritesAnEarlierCopy) {
    set_log_time_for_test(june_14_2009());
    set_mode(settings().RECV_HEADER_LOG, "1");
    {
        // Both names the rotation would try first are taken. The streams are temporaries, so each
        // file is closed at the end of its statement.
        std::ofstream("recv_log.2009_6_14_9_5_3") << "first";
        std::ofstream("recv_log.2009_6_14_9_5_3-1") << "second";
    }
    const std::string block(log_rotation_size + 1, 'r');
    // 30000 characters fit the capacity but pass the 19201 threshold, so this call already writes
    // the file and the flush after it finds nothing pending.
    log_response_header("", block.substr(0, 30000).c_str());
    flush_recv_log();
    {
        std::ofstream grow("recv_log", std::ios::app | std::ios::binary);
        grow << block;
    }
    // A flush without pending text does not touch the file, so one more record is needed to make
    // the log notice that the file has outgrown the size.
    log_response_header("", "z");
    flush_recv_log();
    EXPECT_EQ(read_file("recv_log.2009_6_14_9_5_3"), "first");
    EXPECT_EQ(read_file("recv_log.2009_6_14_9_5_3-1"), "second");
    ASSERT_TRUE(fs::exists("recv_log.2009_6_14_9_5_3-2"));
    // 30000 from the first record, 1048577 added by hand and 1 for the "z", so nothing was lost in
    // the move.
    EXPECT_EQ(fs::file_size("recv_log.2009_6_14_9_5_3-2"), 30000 + block.size() + 1);
    EXPECT_FALSE(fs::exists("recv_log"));
}

TEST_F(LogsTest, LogFilesAreReadableByTheirOwnerOnly) {
    ::umask(0);  // even a permissive umask must not open them to others
    log_client_verdict("127.0.0.1", ":allowed");
    flush_ip_log();
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat("ip_log", &info), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogsTest, UnopenableFileIsSkippedAndThePendingTextStillEmptied) {
    // Opening a directory for writing fails for every user, root included, which taking away
    // permissions would not ensure.
    fs::create_directory("ip_log");  // a directory where the file should be
    log_client_verdict("127.0.0.1", ":allowed");
    EXPECT_EQ(flush_ip_log(), 1);
    EXPECT_EQ(port.pane_text(control::ip_log_pane), "127.0.0.1:allowed\r\n");
    port.clear();
    // The record already shown must not come back. Text kept for a retry would also pile up for as
    // long as the file cannot be opened.
    flush_ip_log();
    EXPECT_TRUE(port.events().empty());
}

TEST_F(LogsTest, AccessRecordsOfFailedAndUnconnectedExchanges) {
    set_log_time_for_test(june_14_2009());
    struct Case {
        const char* name;
        const char* client;
        const char* host_address;
        const char* request;
        const char* status;
        // Ends the message headers and shows which line end the message uses. With "\r\n\r\n" a
        // closing CR LF is taken off the two quoted lines, with "\n\n" a closing LF. The record
        // itself ends in CR LF either way.
        const char* header_end;
        const char* expected;
    };
    const Case cases[] = {
        {"failed before any server was connected", "E127.0.0.1", "",
         "GET http://a.test/ HTTP/1.1\r\n", "", "\r\n\r\n",
         "E127.0.0.1 - a.test[]:80 - [2009/6/14/9:5:3] \"GET http://a.test/ HTTP/1.1\" \"\"\r\n"},
        {"LF line ends", "127.0.0.1", "127.0.0.9", "GET / HTTP/1.0\n", "HTTP/1.0 404 Not Found\n",
         "\n\n",
         "127.0.0.1 - a.test[127.0.0.9]:80 - [2009/6/14/9:5:3] \"GET / HTTP/1.0\" "
         "\"HTTP/1.0 404 Not Found\"\r\n"},
        {"lines without their end stay whole", "127.0.0.1", "127.0.0.9", "GET / HTTP/1.1",
         "HTTP/1.1 200 OK", "\r\n\r\n",
         "127.0.0.1 - a.test[127.0.0.9]:80 - [2009/6/14/9:5:3] \"GET / HTTP/1.1\" "
         "\"HTTP/1.1 200 OK\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_logs_for_test();
        port.clear();
        char request[128];
        char status[128];
        std::strcpy(request, c.request);
        std::strcpy(status, c.status);
        log_access(c.client, "a.test", c.host_address, "80", request, status, c.header_end);
        flush_access_log();
        EXPECT_EQ(port.pane_text(control::access_log_pane), c.expected);
    }
}

// Header records copy the message as it came, so LF messages keep LF. The separator line of the
// pair log has its own CR LF regardless.
TEST_F(LogsTest, HeaderRecordsKeepTheMessageLineEnds) {
    log_header_pair("GET / HTTP/1.1\n", "Host: a\n\n", "HTTP/1.1 200 OK\n", "Server: s\n\n");
    log_request_header("GET / HTTP/1.1\n", "Host: a\n\n");
    flush_send_recv_log();
    flush_send_log();
    EXPECT_EQ(port.pane_text(control::send_recv_log_pane),
              "GET / HTTP/1.1\nHost: a\n\n"
              "-----------------------------------------------------------------------\r\n"
              "HTTP/1.1 200 OK\nServer: s\n\n");
    EXPECT_EQ(port.pane_text(control::send_log_pane), "GET / HTTP/1.1\nHost: a\n\n");
}

TEST_F(LogsTest, CredentialsAreMaskedInTheHeaderLogsOnly) {
    struct Case {
        const char* name;
        const char* headers;
        // A scheme word followed by a space is kept and the rest of the value becomes four
        // asterisks, whatever its length. Without such a word the whole value is masked. That is
        // why "Basic" alone on a folded line is masked too, and its continuation line separately.
        const char* logged;
    };
    const Case cases[] = {
        {"basic", "Authorization: Basic dXNlcjpwYXNz\r\n\r\n", "Authorization: Basic ****\r\n\r\n"},
        {"proxy, any letter case",
         "Host: a\r\nPROXY-authorization: Digest u=\"x\", r=\"y\"\r\n\r\n",
         "Host: a\r\nPROXY-authorization: Digest ****\r\n\r\n"},
        {"no scheme word", "authorization: c2VjcmV0\r\n\r\n", "authorization: ****\r\n\r\n"},
        {"no space after the colon, LF ends", "Authorization:Bearer abc.def\n\n",
         "Authorization:Bearer ****\n\n"},
        {"folded continuation", "Authorization: Basic\r\n dXNlcjpwYXNz\r\nX: 1\r\n\r\n",
         "Authorization: ****\r\n ****\r\nX: 1\r\n\r\n"},
        {"only at line starts", "X-Note: Authorization: Basic abc\r\n\r\n",
         "X-Note: Authorization: Basic abc\r\n\r\n"},
        {"longer names are other fields", "Authorization-Hint: Basic abc\r\n\r\n",
         "Authorization-Hint: Basic abc\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_logs_for_test();
        port.clear();
        std::string message = c.headers;
        log_request_header("GET / HTTP/1.1\r\n", message.c_str());
        // The same headers go in on both sides, so the pair record must mask the request half and
        // the response half.
        log_header_pair("GET / HTTP/1.1\r\n", message.c_str(), "HTTP/1.1 200 OK\r\n",
                        message.c_str());
        log_response_header("HTTP/1.1 200 OK\r\n", message.c_str());
        flush_send_log();
        flush_recv_log();
        flush_send_recv_log();
        EXPECT_EQ(message, c.headers);  // the message itself is untouched
        EXPECT_EQ(port.pane_text(control::send_log_pane),
                  std::string("GET / HTTP/1.1\r\n") + c.logged);
        EXPECT_EQ(port.pane_text(control::recv_log_pane),
                  std::string("HTTP/1.1 200 OK\r\n") + c.logged);
        EXPECT_EQ(port.pane_text(control::send_recv_log_pane),
                  std::string("GET / HTTP/1.1\r\n") + c.logged +
                      "-----------------------------------------------------------------------\r\n"
                      "HTTP/1.1 200 OK\r\n" +
                      c.logged);
    }
}

// A disk that holds the first file write that reaches it.
testing::Gate slow_disk;
// Runs inside a flush at its file write, so waiting at the gate stops the flushing thread in the
// middle of its work while the test looks at the locks and the pane.
void write_on_the_slow_disk(const char*) {
    slow_disk.arrive();
}

TEST_F(LogsTest, AFlushHeldInItsFileWriteHoldsNeitherTheSettingsLockNorItsProducers) {
    set_log_time_for_test(june_14_2009());
    for (const ModedLog& log : moded_logs) {
        SCOPED_TRACE(log.name);
        set_mode(log.mode(), "1");
        log.produce();
        // Arrivals of the previous log must be forgotten and the gate closed again before the hook
        // can be called.
        slow_disk.reset();
        set_log_write_hook_for_test(write_on_the_slow_disk);

        testing::HeldWork flush(slow_disk, [&] { log.flush(); });
        // Only once the write has been reached do the checks below mean anything; before that the
        // locks could be free simply because the flush had not started.
        ASSERT_TRUE(slow_disk.wait_for_arrivals(1, std::chrono::seconds(5)));
        ASSERT_TRUE(testing::lock_is_free(settings_lock()));
        // A producer appends while the file is written; its record waits for the next flush.
        testing::HeldWork producer(slow_disk, [&] { log.produce(); });
        // The gate is still closed here, so the producer can end only if appending does not wait
        // for the file write.
        EXPECT_TRUE(producer.wait_for_end(std::chrono::seconds(2)));

        slow_disk.open();
        ASSERT_TRUE(flush.wait_for_end(std::chrono::seconds(5)));
        // The flush had taken its text before the producer appended, so the second record is not
        // in the file until the next flush.
        EXPECT_EQ(read_file(log.file), log.record);
        log.flush();
        EXPECT_EQ(read_file(log.file), std::string(log.record) + log.record);
        set_log_write_hook_for_test(nullptr);
    }
}

// The flush lock is held through both writes: a second flush takes its text only after the
// first has written its own to the pane and to the file.
TEST_F(LogsTest, TwoFlushesOfOneLogWriteInTheOrderTheyTookTheirText) {
    set_mode(settings().ACCESS_LOG, "2");
    auto produce = [](const char* client) {
        char request[] = "GET / HTTP/1.1\r\n";
        char status[] = "HTTP/1.1 200 OK\r\n";
        log_access(client, "h", "127.0.0.2", "80", request, status, "\r\n\r\n");
    };
    slow_disk.reset();
    set_log_write_hook_for_test(write_on_the_slow_disk);

    produce("10.0.0.1");
    testing::HeldWork first(slow_disk, [] { flush_access_log(); });
    ASSERT_TRUE(slow_disk.wait_for_arrivals(1, std::chrono::seconds(5)));
    // The pane is written before the file, so the first record is already visible while its file
    // write is being held.
    const std::string first_text = port.pane_text(control::access_log_pane);
    ASSERT_NE(first_text.find("10.0.0.1"), std::string::npos);
    produce("10.0.0.2");
    testing::HeldWork second(slow_disk, [] { flush_access_log(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for writes that must wait
    // The second flush must have reached neither the file nor the pane. If its thread is slow to
    // start, these checks still hold, so the pause cannot cause a false failure.
    EXPECT_EQ(slow_disk.arrivals(), 1);
    EXPECT_EQ(port.pane_text(control::access_log_pane), first_text);

    slow_disk.open();
    ASSERT_TRUE(first.wait_for_end(std::chrono::seconds(5)));
    ASSERT_TRUE(second.wait_for_end(std::chrono::seconds(5)));
    const std::string pane = port.pane_text(control::access_log_pane);
    // A record starts with the client address, so position 0 means the first flush's text leads
    // the pane.
    EXPECT_EQ(pane.find("10.0.0.1"), 0u);
    EXPECT_NE(pane.find("10.0.0.2"), std::string::npos);
    // Equal texts show that pane and file received the two records in the same order.
    EXPECT_EQ(read_file("access_log"), pane);
}

TEST_F(LogsTest, ConcurrentProducersAndFlushesLoseNoRecord) {
    set_mode(settings().ACCESS_LOG, "1");
    constexpr int producers = 4;
    constexpr int records = 3000;
    std::atomic<bool> done{false};
    // Flushes without pause so that taking the text and appending to it collide as often as
    // possible. Producers may also flush on their own at the threshold.
    std::thread writer([&] {
        while (!done.load()) {
            flush_access_log();
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p] {
            for (int i = 0; i < records; ++i) {
                char request[32];
                char status[] = "HTTP/1.1 200 OK\r\n";
                // The producer and record numbers make every request line unique, so a lost or
                // doubled record can be told apart later.
                std::snprintf(request, sizeof request, "GET /%d/%d HTTP/1.1\r\n", p, i);
                log_access("127.0.0.1", "h", "127.0.0.2", "80", request, status, "\r\n\r\n");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the producers have been joined, so the flushing thread runs against them to
    // the very end.
    done = true;
    writer.join();
    // Picks up records added after the flushing thread's last round.
    flush_access_log();

    // The records pass the rotation size, so they are spread over the file and its copies.
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(".")) {
        // The prefix matches the current file as well as its rotated copies.
        if (entry.path().filename().string().rfind("access_log", 0) != 0) {
            continue;
        }
        std::istringstream lines(read_file(entry.path()));
        std::string line;
        while (std::getline(lines, line)) {
            // getline removes the LF only, so a whole record still ends in CR; one torn between
            // two writes would fail here or at the search below.
            ASSERT_EQ(line.back(), '\r') << line;
            auto at = line.find("\"GET /");
            ASSERT_NE(at, std::string::npos) << line;
            // The key starts at the quoted request, which leaves out the time. insert reports
            // false for a key already seen, so a record written twice fails.
            EXPECT_TRUE(seen.insert(line.substr(at)).second) << line;
        }
    }
    // 4 * 3000 = 12000 distinct records. Since duplicates are caught above, the count falls short
    // only if one was lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * records));
}

}  // namespace
}  // namespace tarnovex
