// The simulator's end of the serial line: the master side of a
// pseudo-terminal (the driver opens the slave by its path), or a real serial
// device. Writes are queued and go out without blocking, piece by piece, each
// piece after its delay (split writes).
#pragma once

#include "faults.h"

#include <cstdint>
#include <deque>
#include <string>

namespace sim {

struct Line {
    int fd = -1;          // what the simulator reads and writes
    std::string path;     // pty: the slave's path; device: the device's path
    bool is_pty = false;

    struct Queued {
        std::string bytes;
        int64_t not_before = 0;  // ms on the monotonic clock
    };
    std::deque<Queued> out;
    int64_t hold_until = 0;     // nothing new goes out before this (after a NAK)
    int64_t last_write_ms = 0;  // when the last byte went out
    int64_t last_read_ms = 0;   // when the last byte came in
    long bytes_written = 0, bytes_read = 0;
};

// Opens a pseudo-terminal. The simulator keeps only the master: while no
// driver has the slave open the master reports a hang-up and nothing is
// written, so a driver that starts (or starts again after a crash) finds no
// stale bytes, and the slave's last close clears what the driver set on it
// (its exclusive mode among others). 0, or -1 with a message in *err.
int OpenPtyLine(Line& line, std::string* err);
// Opens a serial device with settings "BAUD,PARITY,DATABITS,STOPBITS"
// (for example "9600,E,7,1"; parity N, O, E, M or S). 0 or -1 with *err.
int OpenDeviceLine(Line& line, const std::string& device, const std::string& settings, std::string* err);
void CloseLine(Line& line);

// Queues bytes, cut into the given pieces (one piece: one write).
void QueueWrite(Line& line, const std::vector<Piece>& pieces);
// Writes what is due now; returns the milliseconds until the next piece is
// due (-1: nothing queued, 0: the line would block, try when writable).
int FlushDue(Line& line);
// Reads what is there (non-blocking) into *bytes; false at end of line.
bool ReadAvailable(Line& line, std::string* bytes);
// Drops what is still queued here and (pty) what the driver has not read
// yet. Used after a time-out, so that stale copies of requests do not reach a
// driver that comes back.
void DiscardPending(Line& line);
// False while nobody has the pty's slave open (a real device: always true).
bool PeerPresent(const Line& line);
// poll() on the line for up to timeout_ms; a hang-up waits instead of
// returning at once.
void WaitOnLine(Line& line, int timeout_ms, bool want_write);

}  // namespace sim
