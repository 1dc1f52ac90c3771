// The serial port of the link: the settings of key COM, opening and closing
// the port. The device of port n is the value of key COMn in config.neb
// (default /dev/ttyS0 for 1, /dev/ttyS1 for 2).
#pragma once

#include <cstdint>

namespace zarn::link {

struct TipoSerialParams {
    int16_t com;     // port number; 1 and 2 can be opened
    uint32_t bauds;  // baud rate
    int16_t parity;  // 0 space, 1 mark, 2 odd, 3 even, 4 none
    int16_t stop;    // stop bits; 1 and 2 can be opened
    int16_t nbits;   // data bits; 7 when set by ControlSerialSetup
};
extern TipoSerialParams SerialParams;

// Id of the open port; negative when not open (or the open failed).
extern int16_t idComDev;

// Checks and decodes "port,baud,parity,databits,stop" into SerialParams.
// Returns 0 when well-formed, 1 when not (SerialParams may be partly
// filled). Serial is examined in place and restored before returning.
int ControlSerialSetup(char* Serial);
// What in a COM value would keep the port from opening, naming the field
// and what it may be; nullptr when the port can be opened with it.
const char* SerialSetupFault(const char* Serial);

// Opens port com with the settings. Returns 0 when open and set up; 1 when
// an argument is out of range (nothing opened, nothing logged); -1 when the
// port could not be opened or set up (logged; the port is then closed
// again and idComDev is negative).
int open_ser(int16_t com, uint32_t bauds, int16_t parity, int16_t stop, int16_t nbits);

// SIGHUP: closes the port and opens it again with COM, COM1 and COM2 as
// config.neb says now (a COM value that cannot work keeps the settings in
// force, logged); a device that is not there is looked for again as after
// a hang-up. Nothing when no port is open.
void reload_ser();

// Closes idComDev (if open); idComDev becomes -1.
void close_ser();

// The device path of port com (key COMn, or its default), cut to size.
// True when the key is absent and the default was given.
bool SerialDevicePath(int com, char* path, unsigned size);
// The settings text "COM%1u:%u,%c,%c,%c" for the arguments; returns the
// parity letter, or 0 for a parity code outside 0 to 4 (text then empty).
char SerialSettingsText(int16_t com, uint32_t bauds, int16_t parity, int16_t stop, int16_t nbits,
                        char* text, unsigned size);

}  // namespace zarn::link
