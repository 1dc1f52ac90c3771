// A driver started again after it was killed opens the pseudo-terminal it
// had: the line still holds the settings the first driver gave it, and a
// pseudo-terminal has no character format (it stays 8 bits, no parity), so
// the 7E1 of the configuration is the one thing asked that cannot change.
#include "platform/serial/comm.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

using namespace platform;

TEST(LineReopen, SecondOpenOfAPseudoTerminalTakesTheSettings) {
    Pty pty;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        int id = OpenComm(pty.slave_path().c_str(), 1000, 300);
        ASSERT_GE(id, 0);
        DCB dcb;
        ASSERT_EQ(BuildCommDCB("COM1:115200,e,7,1", &dcb), 0);
        dcb.Id = id;
        EXPECT_EQ(SetCommState(&dcb), 0) << CommLastErrorText();
        // The line works: what is written reaches the other end.
        EXPECT_EQ(WriteComm(id, "1OK\r", 4), 4);
        EXPECT_EQ(pty.ReadUntilSuffix("1OK\r", 2000), "1OK\r");
        CloseComm(id);
        pty.ClearExclusive();  // a killed driver leaves its exclusive mark
    }
}
