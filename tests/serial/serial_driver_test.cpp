// The COM settings and opening the port.
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "platform/serial/comm_fake.h"
#include "support/pty.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zarn::link;

// Accepted rows must leave the decoded values in SerialParams, where parity is a code: 0 space, 1
// mark, 2 odd, 3 even, 4 none. The letter N gives 4, yet a written digit 4 is refused, while the
// digits 0 and 3 pass. Zeros in a refused row are fillers that nothing compares.
TEST(ControlSerialSetup, DecodesAndRefuses) {
    struct Case {
        const char* value;
        int result;
        int com;
        uint32_t bauds;
        int parity;
        int stop;
        const char* settings;  // text open_ser builds from the result
    } cases[] = {
        {"1,9600,E,7,1", 0, 1, 9600, 3, 1, "COM1:9600,e,7,1"},
        {"2,19200,N,8,2", 0, 2, 19200, 4, 2, "COM2:19200,n,7,2"},  // 7 bits whatever the field says
        {"1, 9600 , pe , 7 , 1", 0, 1, 9600, 3, 1, "COM1:9600,e,7,1"},
        {"1,115200,o,7,1", 0, 1, 115200, 2, 1, "COM1:115200,o,7,1"},
        {"1,9650,E,7,1", 0, 1, 9650, 3, 1, "COM1:9650,e,7,1"},
        {"1,9600,0,7,1", 0, 1, 9600, 0, 1, "COM1:9600,s,7,1"},
        {"1,9600,3,7,1", 0, 1, 9600, 3, 1, "COM1:9600,e,7,1"},
        {"1,9600,m,7,1", 0, 1, 9600, 1, 1, "COM1:9600,m,7,1"},
        {"1,9600,S,7,1", 0, 1, 9600, 0, 1, "COM1:9600,s,7,1"},
        {"1,1200,PEnnn,7,1", 0, 1, 1200, 3, 1, "COM1:1200,e,7,1"},
        {"3,9600,E,7,1", 0, 3, 9600, 3, 1, nullptr},  // well-formed; open_ser refuses it
        {"1,9600,E,7,3", 0, 1, 9600, 3, 3, nullptr},
        {"1,4800,E,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,-9600,E,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,9600,X,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,9600,4,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,9600,od,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,9600, ,7,1", 1, 0, 0, 0, 0, nullptr},
        {"1,9600,E,7", 1, 0, 0, 0, 0, nullptr},
        {"1,9600", 1, 0, 0, 0, 0, nullptr},
        {"1", 1, 0, 0, 0, 0, nullptr},
        {"", 1, 0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The function gets a writable copy, so the comparison after the call can show whether the
        // text was left changed.
        char value[64];
        std::snprintf(value, sizeof value, "%s", c.value);
        // Cleared for each row, so a value decoded from the previous row cannot make this one
        // pass.
        SerialParams = TipoSerialParams{};
        EXPECT_EQ(ControlSerialSetup(value), c.result) << c.value;
        EXPECT_STREQ(value, c.value);  // given back as it was
        if (c.result != 0) continue;
        EXPECT_EQ(SerialParams.com, c.com) << c.value;
        EXPECT_EQ(SerialParams.bauds, c.bauds) << c.value;
        EXPECT_EQ(SerialParams.parity, c.parity) << c.value;
        EXPECT_EQ(SerialParams.stop, c.stop) << c.value;
        EXPECT_EQ(SerialParams.nbits, 7) << c.value;
        // Rows with no settings text decode well but hold a port or stop code that open_ser turns
        // down: com 3, or stop 3.
        if (!c.settings) continue;
        char text[40];
        SerialSettingsText(SerialParams.com, SerialParams.bauds, SerialParams.parity, SerialParams.stop,
                           SerialParams.nbits, text, sizeof text);
        EXPECT_STREQ(text, c.settings) << c.value;
    }
}

// Runs open_ser against a fake line, from a temporary working directory. No configuration file is
// there, so the device paths are the built-in defaults whatever directory the tests were started
// from.
class OpenSerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallRecordingMainWindow();
        dir.Enter();
        platform::SetCommLine(&line);
    }
    // The port is closed while the fake line is still installed; only then is the line taken away.
    // This also runs after tests that have already closed the port themselves.
    void TearDown() override {
        close_ser();
        platform::SetCommLine(nullptr);
    }
    TempDir dir;
    platform::FakeCommLine line;
};

// A bad port number, stop code or bit count gives 1 and logs nothing; a bad parity gives -1 and
// one log text. That text shows the parity as an unsigned 16-bit number, so -1 reads 65535.
TEST_F(OpenSerTest, ArgumentsOutOfRangeOpenNothing) {
    struct Case {
        int com, parity, stop, nbits, result;
        const char* log;
    } cases[] = {
        {3, 3, 1, 7, 1, nullptr},
        {0, 3, 1, 7, 1, nullptr},
        {1, 3, 3, 7, 1, nullptr},
        {1, 3, 0, 7, 1, nullptr},
        {2, 3, 1, 6, 1, nullptr},
        {1, 5, 1, 7, -1, "Errore di Parita':5 NON AMMESSO\n"},
        {1, -1, 1, 7, -1, "Errore di Parita':65535 NON AMMESSO\n"},
        {1, 5, 3, 7, -1, "Errore di Parita':5 NON AMMESSO\n"},  // parity is looked at before stop bits
    };
    for (const Case& c : cases) {
        // Starts a fresh recording, since each row expects exactly its own log text or none.
        InstallRecordingMainWindow();
        EXPECT_EQ(open_ser(int16_t(c.com), 9600, int16_t(c.parity), int16_t(c.stop), int16_t(c.nbits)), c.result);
        // The counter is not reset between rows, so it stays 0 only if no row so far has opened
        // the line.
        EXPECT_EQ(line.opens, 0);
        EXPECT_LT(idComDev, 0);
        if (c.log)
            EXPECT_EQ(RecordedTexts(1), std::vector<std::string>{c.log});
        else
            EXPECT_TRUE(RecordedTexts(1).empty());
    }
}

// Leftovers of an earlier session are planted first: error flags, an active STX state and one
// buffered byte. A successful open must clear them all, or old input would run into the new
// session.
TEST_F(OpenSerTest, OpensWithDecodedSettingsAndResetsTheReceiver) {
    flag_error = 1;
    flag_NACK = 1;
    StxRec.STX_Active = 1;
    local_buffer_rx[0] = 'x';
    local_pointer_rx = 1;
    ASSERT_EQ(open_ser(1, 9600, 3, 1, 7), 0);
    EXPECT_GE(idComDev, 0);
    EXPECT_EQ(line.applied.BaudRate, 9600u);
    EXPECT_EQ(line.applied.Parity, platform::EVENPARITY);
    EXPECT_EQ(line.applied.ByteSize, 7);
    EXPECT_EQ(line.applied.StopBits, platform::ONESTOPBIT);
    EXPECT_EQ(line.applied.fRtsflow, 1);
    EXPECT_EQ(line.applied.XonLim, 2);
    EXPECT_EQ(line.applied.XoffLim, 950);
    EXPECT_EQ(flag_error, 0);
    EXPECT_EQ(flag_NACK, 0);
    EXPECT_EQ(StxRec.STX_Active, 0);
    EXPECT_EQ(local_pointer_rx, 0u);
    EXPECT_EQ(local_buffer_rx[0], 0);
    // The one log text names the device and its settings, and that no COM1
    // key named it.
    ASSERT_EQ(RecordedTexts(1).size(), 1u);
    EXPECT_EQ(RecordedTexts(1)[0],
              "Porta seriale /dev/ttyS0 aperta: 9600 baud, parita' E, 7 bit di dati, 1 di stop"
              " (chiave COM1 assente: valore predefinito)\n");

    close_ser();
    EXPECT_FALSE(line.is_open);
    EXPECT_LT(idComDev, 0);
    struct Case {
        int parity;
        uint8_t code;
    } parities[] = {{0, platform::SPACEPARITY}, {1, platform::MARKPARITY}, {2, platform::ODDPARITY},
                    {3, platform::EVENPARITY}, {4, platform::NOPARITY}};
    // Each parity code is checked on what reached the line, not on the return value alone. The
    // port is closed at the end of each round because the next round opens it again.
    for (const Case& c : parities) {
        ASSERT_EQ(open_ser(2, 115200, int16_t(c.parity), 2, 7), 0);
        EXPECT_EQ(line.applied.Parity, c.code);
        EXPECT_EQ(line.applied.StopBits, platform::TWOSTOPBITS);
        EXPECT_EQ(line.applied.BaudRate, 115200u);
        close_ser();
    }
}

// The settings go on after the device is opened, so a refusal has to undo the open: the line is
// closed and idComDev is negative again. The second open, with the same arguments, shows that
// nothing of the failed one stays behind.
TEST_F(OpenSerTest, RefusedSettingsCloseThePortAgain) {
    line.apply_error = platform::IE_BAUDRATE;
    EXPECT_EQ(open_ser(1, 9650, 3, 1, 7), -1);
    std::vector<std::string> logs = RecordedTexts(1);
    ASSERT_FALSE(logs.empty());
    // The error code is negative and logged as an unsigned 16-bit number: 65536 - 12 = 65524
    // stands for -12.
    EXPECT_EQ(logs[0], "Errore di Apertura SetCommState:65524 \n");
    EXPECT_FALSE(line.is_open);
    EXPECT_LT(idComDev, 0);
    // Once the device takes the settings, the port opens.
    line.apply_error = 0;
    EXPECT_EQ(open_ser(1, 9650, 3, 1, 7), 0);
    EXPECT_EQ(line.applied.BaudRate, 9650u);
}

TEST(SerialDevicePath, KeysOfTheConfigurationOrDefaults) {
    TempDir dir;
    dir.Enter();
    char path[64];
    SerialDevicePath(1, path, sizeof path);
    EXPECT_STREQ(path, "/dev/ttyS0");
    SerialDevicePath(2, path, sizeof path);
    EXPECT_STREQ(path, "/dev/ttyS1");
    // Written only after the defaults were checked, so the next call must look at the file anew.
    // The COM line holds settings, not a path, and must not be taken for the key of either port.
    WriteFileBytes("config.neb", "COM = 2,9600,E,7,1\r\nCOM2 = /dev/ttyUSB0\r\n");
    SerialDevicePath(2, path, sizeof path);
    EXPECT_STREQ(path, "/dev/ttyUSB0");
    SerialDevicePath(1, path, sizeof path);
    EXPECT_STREQ(path, "/dev/ttyS0");
    // The size counts the closing zero: 8 bytes leave room for the 7 characters "/dev/tt".
    SerialDevicePath(2, path, 8);  // cut to the buffer
    EXPECT_STREQ(path, "/dev/tt");
}

// No fake line here: the path goes from the configuration file through open_ser to a real
// pseudo-terminal, then to a name that does not exist in the temporary directory.
TEST(OpenSerDevice, PseudoTerminalAndMissingDevice) {
    InstallRecordingMainWindow();
    TempDir dir;
    dir.Enter();
    Pty pty;
    WriteFileBytes("config.neb", "COM1 = " + pty.slave_path() + "\r\nCOM2 = " + dir.file("no-such-tty") + "\r\n");
    ASSERT_EQ(open_ser(1, 9650, 3, 1, 7), 0);  // 9650 needs the exact-rate path
    StxRec.STX_Active = 0;
    puts_ser("5AB");
    // puts_ser was given "5AB" without an ending; the carriage return that arrives was added on
    // the way out.
    EXPECT_EQ(pty.ReadUntilSuffix("\r", 2000), "5AB\r");
    close_ser();

    InstallRecordingMainWindow();
    EXPECT_EQ(open_ser(2, 9600, 3, 1, 7), -1);
    std::vector<std::string> logs = RecordedTexts(1);
    // The failed open logs twice: first the code, -1 shown as 65535, then a text with the device
    // path, which tells the user which name to correct.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Errore di Apertura OpenComm:65535 \n");
    EXPECT_NE(logs[1].find("no-such-tty"), std::string::npos);
    EXPECT_LT(idComDev, 0);
}
