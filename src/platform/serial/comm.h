// The serial port as the link sees it: a handful of comm operations on a
// port id, with the old error word, event word and notification event.
// Underneath is a CommLine: termios on a tty device by default, a remote
// line for "rfc2217://" and "tcp://" names (comm_remote.h), or a fake that
// tests install to make line faults a pseudo-terminal cannot.
//
// Mapping onto Linux:
// - A port is a tty device opened by path, raw (no input or output
//   processing, ISTRIP off), non-blocking, exclusive: TIOCEXCL, and an
//   exclusive flock on the descriptor (what Debian's terminal programs
//   take; TIOCEXCL does not stop root). A device another program holds is
//   refused with IE_OPEN, and CommLastErrorText names the holder.
// - A baud rate with no B constant is set exactly with BOTHER where the
//   kernel allows it; a refusal makes SetCommState fail with IE_BAUDRATE.
// - "RTS flow control on input" is CRTSCTS (Linux has no input-only form):
//   the kernel drops RTS when its buffer fills, and also holds output while
//   CTS is low. A line whose CTS is not wired would then never send: when
//   CTS is down as the settings are applied, or a write stalls for
//   the write stall interval, output flow control is dropped on that port (RTS kept
//   up) and this is logged. The queue sizes
//   and XonLim/XoffLim are the kernel's own.
// - The error word is built from the deltas of the kernel's line-error
//   counters (TIOCGICOUNT) since the last read; a device without counters
//   (a pseudo-terminal) always reports 0.
// - WriteComm never loses a byte: short and would-block writes are
//   completed. It gives up only when the line takes nothing for
//   the write stall interval even without flow control (device gone), logging it.
// - Device gone (reads give end of file or EIO): logged once, the watch is
//   stopped, and the same device is reopened with the same settings at
//   the reopen interval until it is back; reads and writes meanwhile do nothing.
//   "The same device" is the one first opened: for a USB adapter with a
//   serial number, that number with the vendor and product (the adapter
//   may come back under another ttyUSBn, which a /dev/serial/by-id name
//   follows); otherwise its device number (and vendor and product where
//   known). The identity of what now sits at the path is taken from stat
//   and sysfs before anything opens it: another device is never opened
//   (its modem lines stay as they are, nothing is left exclusive), and that
//   is logged once. A pseudo-terminal that hung up is never reopened: its
//   number goes to whichever program asks next.
#pragma once

#include "platform/loop/loop.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

// Error word bits (GetCommError).
enum : unsigned {
    CE_RXOVER = 0x0001,    // receive queue overflow
    CE_OVERRUN = 0x0002,   // character overrun
    CE_RXPARITY = 0x0004,  // parity error
    CE_FRAME = 0x0008,     // framing error
    CE_BREAK = 0x0010,     // break
    CE_CTSTO = 0x0020,     // CTS time-out
    CE_DSRTO = 0x0040,     // DSR time-out
    CE_TXFULL = 0x0100,    // transmit queue full
};

// Event word bits (SetCommEventMask, GetCommEventMask).
enum : unsigned {
    EV_RXCHAR = 0x0001,  // bytes arrived
    EV_ERR = 0x0080,     // a line error was recorded
};

// Notification flags of WM_COMMNOTIFY (low word of its second parameter).
enum : int { CN_EVENT = 4 };

// OpenComm / SetCommState results.
enum : int {
    IE_BADID = -1,      // no such device
    IE_OPEN = -2,       // device already open (by us or another program)
    IE_NOPEN = -3,      // port id not open
    IE_DEFAULT = -5,    // malformed settings
    IE_HARDWARE = -10,  // the device refused
    IE_BYTESIZE = -11,  // data bits other than 7 or 8
    IE_BAUDRATE = -12,  // baud rate the device cannot run
};

// Parity codes of the device-control block.
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
// Stop-bit codes of the device-control block.
enum : uint8_t { ONESTOPBIT = 0, TWOSTOPBITS = 2 };

// Device-control block: the settings a port runs with.
struct DCB {
    int Id = -1;            // port id the block is applied to
    uint32_t BaudRate = 0;  // bits per second
    uint8_t ByteSize = 8;   // 7 or 8
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
    uint8_t fRtsflow = 0;   // 1: receive flow control by RTS
    uint16_t XonLim = 0;    // kept for the caller; the kernel has its own
    uint16_t XoffLim = 0;
};

// How long a write may stall, and how often a gone device is looked for
// again; measured by the loop's clock.
struct CommIntervals {
    int write_stall_ms = 3000;
    int reopen_ms = 3000;
};
void SetCommIntervals(const CommIntervals& intervals);
const CommIntervals& GetCommIntervals();

// Where the port's own log lines go (device gone, flow control dropped, ...),
// each with its syslog priority (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO).
// The driver's shell installs its log here; until then they are dropped.
using CommLogHook = void (*)(int priority, const char* text);
void SetCommLogHook(CommLogHook hook);

// Opens the device at path; returns a port id >= 0 or an IE_ code. The
// queue sizes are advisory.
int OpenComm(const char* path, unsigned rx_queue, unsigned tx_queue);
// Fills dcb from "COMn:baud,parity,data,stop" (parity one of n o e m s,
// case ignored). Returns 0, or IE_DEFAULT when the text is malformed.
int BuildCommDCB(const char* settings, DCB* dcb);
// Applies dcb to port dcb->Id. Returns 0 or an IE_ code.
int SetCommState(const DCB* dcb);
int CloseComm(int id);
// Closes the port's device and opens it again with the same settings (the
// operator's SIGHUP), logged; a device that does not open is looked for
// again at the reopen interval as when it goes away (only the device first
// opened is taken again). 0, or IE_NOPEN.
int ReopenComm(int id);
// The same, with the device at path (which may be another one, or a remote
// line) and the settings dcb from now on. 0, IE_NOPEN, or IE_BADID for a
// path too long.
int ReopenComm(int id, const char* path, const DCB& dcb);

// Writes all n bytes; returns n, or -1 when they could not all be sent.
int WriteComm(int id, const void* buf, int n);
// Takes up to n bytes that have arrived, without waiting. Returns the count,
// 0 when none, or minus the count (-1 for none) when a line error is
// pending: then the bytes are not to be used and GetCommError tells why.
int ReadComm(int id, void* buf, int n);
// Returns the error word (bits CE_) and clears it.
unsigned GetCommError(int id);
// Returns the event word and clears the events named in mask.
unsigned GetCommEventMask(int id, unsigned mask);
// Bytes that have arrived and are not read yet (0 while the device is gone).
int CommInQueue(int id);
// queue 1: discard the receive queue (what the link uses); 0: the transmit
// queue. Returns 0 or IE_NOPEN.
int FlushComm(int id, int queue);
// Events to record from now on (EV_ bits).
void SetCommEventMask(int id, unsigned mask);
// From now on the loop sends WM_COMMNOTIFY (wparam = id, lparam encoding
// CN_EVENT, see CommNotifyFlags) to hwnd whenever a recorded event is
// pending. The byte-count triggers must be -1 (events only). hwnd 0 stops
// the notification. Returns true when set.
bool EnableCommNotification(int id, Hwnd hwnd, int in_trigger, int out_trigger);
// The notification flags carried in WM_COMMNOTIFY's second parameter.
inline long CommNotifyFlags(const char* lparam) { return long(reinterpret_cast<intptr_t>(lparam)) & 0xFFFF; }
inline const char* CommNotifyParam(long flags) { return reinterpret_cast<const char*>(intptr_t(flags)); }

// Text of the system error behind the last failed OpenComm or SetCommState.
const char* CommLastErrorText();
// True while the port's device is gone and being reopened, or its remote
// line is between connections.
bool CommDeviceGone(int id);

// Who a device is, to tell it from another one found later under its path.
struct DeviceIdentity {
    uint64_t rdev = 0;             // device number
    bool pseudo_terminal = false;  // a pseudo-terminal's slave
    std::string usb_serial, usb_vendor, usb_product;  // empty where the kernel has none
};
// The same device: by serial number (with vendor and product) where either
// has one, else by device number (and vendor and product).
bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b);
// "MAJ:MIN", and the USB vendor:product and serial number where known.
std::string DescribeDevice(const DeviceIdentity& d);
// The identity of character device rdev as sysfs (under sys_root) shows it:
// the USB attributes of the nearest USB device above sys_root/dev/char/MAJ:MIN.
DeviceIdentity IdentifyCharDevice(dev_t rdev, const std::string& sys_root);
DeviceIdentity IdentifyCharDevice(dev_t rdev);  // under the sysfs root below
// Where sysfs is looked at ("/sys"; tests give a tree of their own).
void SetSysfsRoot(const std::string& root);

// "name (pid N)" of the process that holds the device at path (its flock,
// else an open descriptor), or "" when /proc does not show one.
std::string DeviceHolder(const char* path);

// What lies under a port. Handles are the line's own (>= 0).
class CommLine {
public:
    virtual ~CommLine() = default;
    // Opens path; returns a handle, or -errno.
    virtual int Open(const char* path) = 0;
    // Applies the settings; returns 0 or an IE_ code (errno in *err).
    virtual int Apply(int h, const DCB& dcb, int* err) = 0;
    // Bytes taken now (> 0), 0 when none has arrived, -1 when the device is gone.
    virtual int Read(int h, void* buf, int n) = 0;
    // Bytes taken now (>= 0), -1 when the device is gone or refuses.
    virtual int Write(int h, const void* buf, int n) = 0;
    // Waits up to ms for room to write; false on time-out.
    virtual bool WaitWritable(int h, int ms) = 0;
    // Line-error bits (CE_) recorded since the last call.
    virtual unsigned TakeErrors(int h) = 0;
    // Bytes waiting to be read.
    virtual int InQueue(int h) = 0;
    // Who the opened device is.
    virtual DeviceIdentity Identify(int h) = 0;
    // Who the device at path is, without opening it; false when that cannot
    // be told before an open.
    virtual bool IdentifyPath(const char*, DeviceIdentity*) { return false; }
    // True when the line reports CTS down (false when it cannot tell).
    virtual bool CtsDown(int) { return false; }
    // Stops holding output for CTS (see above); true when it did.
    virtual bool DropOutputFlowControl(int) { return false; }
    virtual void FlushInput(int h) = 0;
    virtual void FlushOutput(int h) = 0;
    // True while the line is away and brings itself back (a remote line
    // between connections): writes are refused, reads find nothing.
    virtual bool Down(int) { return false; }
    // True when a write is taken now (sent, or held by the line until it is
    // ready); false while it could only be dropped.
    virtual bool TakesWrites(int h) { return !Down(h); }
    // The descriptor the loop watches for arrivals (readable on hang-up too).
    virtual int PollFd(int h) = 0;
    virtual void Close(int h) = 0;
};

// The line under every port opened from now on; nullptr gives termios back.
void SetCommLine(CommLine* line);
CommLine& TermiosCommLine();

}  // namespace platform
