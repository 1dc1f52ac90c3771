// The spool's file across reopenings (a SIGKILL's and a torn write's
// leftovers) and the payloads' byte forms.
#include "payload.h"
#include "spool.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Terminal 3 gets three messages and terminal 7 one. The first is acknowledged, the second only
// sent, so three must still be pending after reopening.
TEST(MqttSpool, ReopenedItKeepsWhatTheBrokerHasNotAcknowledgedInOrder) {
    TempDir dir;
    std::string why, spool_dir = dir.file("spool");
    {
        Spool s;
        ASSERT_TRUE(s.Open(spool_dir, &why)) << why;
        // The literals are split because a hex escape takes every hex digit that follows: "\x01A"
        // would be the single byte 1A.
        for (const char* text : {"\x01" "A", "\x01" "B\xe9", "\x01" "C"}) ASSERT_TRUE(s.Add(3, text, 1000, &why)) << why;
        // The explicit length of 4 keeps the NUL and the E behind it in the message.
        ASSERT_TRUE(s.Add(7, std::string("\x01" "D\0E", 4), 1001, &why));
        s.MarkSent(s.pending()[0].id);
        s.MarkSent(s.pending()[1].id);
        s.MarkDone(s.pending()[0].id);
    }  // as after a SIGKILL: nothing more written
    // A write torn by a crash: a record's head without its body.
    int fd = open((spool_dir + "/spool.log").c_str(), O_WRONLY | O_APPEND);
    // Open has to succeed despite these six stray bytes and keep the whole records before them.
    ASSERT_EQ(write(fd, "\x40\x00\x00\x00\x12\x34", 6), 6);
    close(fd);
    Spool s;
    ASSERT_TRUE(s.Open(spool_dir, &why)) << why;
    ASSERT_EQ(s.pending().size(), 3u);
    EXPECT_EQ(s.pending()[0].bytes, "\x01" "B\xe9");
    // Numbers run separately for each terminal: A, B and C got 1 to 3, and D got 1 for terminal 7.
    EXPECT_EQ(s.pending()[0].seq, 2u);
    EXPECT_TRUE(s.pending()[0].sent);  // a copy now is a duplicate
    EXPECT_FALSE(s.pending()[1].sent);
    EXPECT_EQ(s.pending()[2].terminal, 7);
    EXPECT_EQ(s.pending()[2].bytes, std::string("\x01" "D\0E", 4));
    // New messages go on with the numbers, also once everything was published
    // and the file compacted.
    ASSERT_TRUE(s.Add(3, "\x01" "F", 1002, &why));
    // Follows the highest number given to terminal 3, not the count of its messages still pending,
    // which is two.
    EXPECT_EQ(s.pending().back().seq, 4u);
    while (!s.pending().empty()) s.MarkDone(s.pending().front().id);
    Spool again;
    // s is still in scope, so two Spool objects use the directory at this point.
    ASSERT_TRUE(again.Open(spool_dir, &why)) << why;
    EXPECT_TRUE(again.pending().empty());
    // The numbers must survive an empty list, or a later message would repeat an old one's number.
    EXPECT_EQ(again.last_seq(3), 4u);
    EXPECT_EQ(again.last_seq(7), 1u);
    ASSERT_TRUE(again.Add(7, "\x01" "G", 1003, &why));
    EXPECT_EQ(again.pending().back().seq, 2u);
}

TEST(MqttPayload, TerminalMessageCarriesEveryByteTwice) {
    SpooledMessage m;
    m.terminal = 5;
    m.seq = 12;
    m.time_ms = 1798950000123;
    m.bytes = std::string("\x01" "A.\x01" "\xe9\"\\\x7f\x01", 9);
    EXPECT_EQ(RxPayload("north", m, true),
              "{\"site\":\"north\",\"terminal\":5,\"seq\":12,\"time\":\"2027-01-03T04:20:00.123Z\",\"dup\":true,"
              "\"fields\":[\"A.\",\"\xc3\xa9\\\"\\\\\\u007f\",\"\"],\"data\":\"AUEuAekiXH8B\"}");
}

// Text maps each character to one byte: U+00E9 written as an escape and U+00FF written in UTF-8
// become e9 and ff, while the euro sign has no such byte and is refused.
TEST(MqttPayload, MessageForATerminalInEitherFormOrRefused) {
    struct Case {
        std::string payload;
        bool ok;
        std::string bytes_or_why;
    } cases[] = {
        {"{\"text\":\"caf\\u00e9 \xc3\xbf\"}", true, "caf\xe9 \xff"},
        {" { \"seq\" : 4, \"text\" : \"x\", \"note\":\"y\" } ", true, "x"},
        {"{\"data\":\"AUEuAekiXH8B\"}", true, std::string("\x01" "A.\x01" "\xe9\"\\\x7f\x01", 9)},
        {"{\"text\":\"\xe2\x82\xac\"}", false, "above U+00FF"},
        {"{\"text\":\"a\",\"data\":\"YQ==\"}", false, "both"},
        {"{\"data\":\"Y Q==\"}", false, "not base64"},
        {"{\"seq\":1}", false, "no \"text\" or \"data\""},
        {"plain words", false, "not a JSON object"},
        {"{\"text\":\"open", false, "unended"},
        {"{\"text\":[1]}", false, "take a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string bytes, why;
        // A wrong verdict ends the whole test here, so later cases are not tried.
        ASSERT_EQ(TxBytes(c.payload, &bytes, &why), c.ok) << why;
        // bytes_or_why is the exact result for an accepted payload, but only a fragment of the
        // reason for a refused one.
        if (c.ok)
            EXPECT_EQ(bytes, c.bytes_or_why);
        else
            EXPECT_NE(why.find(c.bytes_or_why), std::string::npos) << why;
    }
}

}  // namespace
