// The port settings of key COM, and opening the port with them.
#include "link/serial_driver.h"

#include "config/config_reader.h"
#include "link/link_frame.h"
#include "platform/serial/comm.h"
#include "platform/serial/comm_remote_url.h"
#include "core/log_print.h"
#include "util/strings.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>


namespace zarn::link {

// Settings last read from key COM. ControlSerialSetup fills them and reload_ser puts the old ones
// back when the new ones are refused; open_ser works from its arguments and leaves them alone.
TipoSerialParams SerialParams{};
// Id of the open port, negative while there is none; the receive side ignores notifications in
// that state.
int16_t idComDev = -1;

// Port queues.
static constexpr unsigned kRxQueue = 1000;
static constexpr unsigned kTxQueue = 300;

// A number as the configuration writes it (blanks, one sign, digits), in
// 32 bits; no digits gives 0.
static int32_t Number32(const char* p) {
    while (*p && util::IsBlank((unsigned char)*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Clamping after each digit keeps v small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the number is. "-99999999999" therefore ends as
        // -2147483647.
        if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    }
    return int32_t(negative ? -v : v);
}

// The field from p up to the next comma, trimmed; next is set past the
// comma, or to nullptr when there is none.
static std::string TrimmedField(const char* p, const char** next) {
    const char* comma = std::strchr(p, ',');
    std::string field = comma ? std::string(p, size_t(comma - p)) : std::string(p);
    // One byte more than the field, for the terminator AllTrim writes when nothing is trimmed.
    std::string out(field.size() + 1, '\0');
    util::AllTrim(field.c_str(), out.data());
    // Drops the unused tail, so that size() is the trimmed length; ParityCode relies on it to
    // recognise a one-letter field.
    out.resize(std::strlen(out.c_str()));
    *next = comma ? comma + 1 : nullptr;
    return out;
}

// Compares in hundreds of baud, so 115200 is looked up as 1152. A field without digits arrives as
// 0 and matches no case.
static bool BaudInList(int32_t rate) {
    switch (rate / 100) {
    case 12: case 24: case 96: case 192: case 384: case 576: case 1152: return true;
    default: return false;
    }
}

// Gives the parity code that ParityLetter turns back into a letter, or -1 when the field names
// none. The digits 0 to 3 stand for their own codes, while code 4, no parity, is reached through
// N.
static int ParityCode(const std::string& f) {
    if (f.empty()) return -1;
    if (f.size() == 1) {
        switch (f[0]) {
        case 'N': case 'n': return 4;
        case 'O': case 'o': return 2;
        case 'E': case 'e': return 3;
        case 'M': case 'm': return 1;
        case 'S': case 's': return 0;
        case '0': case '1': case '2': case '3': return f[0] - '0';
        default: return -1;
        }
    }
    // A single character has already returned above, so f[1] exists here. Words are told apart by
    // their first two letters, and "PE" in either case means even.
    if ((f[0] == 'P' || f[0] == 'p') && (f[1] == 'E' || f[1] == 'e')) return 3;
    return -1;
}

// Checks a COM value without touching SerialParams and returns the description of the first fault,
// or nullptr when there is none. Fields are taken left to right, and each comma is looked for
// before the field ahead of it is read, so the pointer past it is known to exist.
const char* SerialSetupFault(const char* Serial) {
    static const char kFields[] = "fewer than the five fields port,baud,parity,databits,stopbits";
    const char* p = Serial;
    const char* next = nullptr;
    if (!std::strchr(p, ',')) return kFields;
    int16_t com = config::ConfigNumber(p);
    if (com != 1 && com != 2) return "port: 1 or 2";
    p = std::strchr(p, ',') + 1;
    if (!std::strchr(p, ',')) return kFields;
    if (!BaudInList(Number32(p))) return "baud: 1200, 2400, 9600, 19200, 38400, 57600 or 115200";
    p = std::strchr(p, ',') + 1;
    if (!std::strchr(p, ',')) return kFields;
    if (ParityCode(TrimmedField(p, &next)) < 0) return "parity: N, O, E, M or S";
    p = next;
    if (!std::strchr(p, ',')) return kFields;
    // Only steps over the data bits: whatever they say, they raise no fault.
    TrimmedField(p, &next);
    p = next;
    std::string stop(std::strlen(p) + 1, '\0');
    util::AllTrim(p, stop.data());
    int16_t s = config::ConfigNumber(stop.c_str());
    if (s != 1 && s != 2) return "stop bits: 1 or 2";
    return nullptr;
}

// The value is only read here, so there is nothing to restore.
int ControlSerialSetup(char* Serial) {
    // SerialParams is filled as the fields are read, so a return of 1 can leave the earlier fields
    // already changed; a caller that wants the old settings must save them first. The port number
    // and stop bits are stored unchecked here and have to be tested by whoever uses them.
    const char* p = Serial;
    const char* next = nullptr;

    if (!std::strchr(p, ',')) return 1;
    SerialParams.com = config::ConfigNumber(p);
    p = std::strchr(p, ',') + 1;

    if (!std::strchr(p, ',')) return 1;
    int32_t rate = Number32(p);
    if (!BaudInList(rate)) return 1;
    SerialParams.bauds = uint32_t(rate);
    p = std::strchr(p, ',') + 1;

    if (!std::strchr(p, ',')) return 1;
    int parity = ParityCode(TrimmedField(p, &next));
    if (parity < 0) return 1;
    SerialParams.parity = int16_t(parity);
    p = next;

    if (!std::strchr(p, ',')) return 1;
    TrimmedField(p, &next);  // data bits: the link always runs 7
    SerialParams.nbits = 7;
    p = next;

    std::string stop(std::strlen(p) + 1, '\0');
    util::AllTrim(p, stop.data());
    SerialParams.stop = config::ConfigNumber(stop.c_str());
    return 0;
}

// Also serves as the validity test for a parity code: 0 means there is no such parity, and both
// open_ser and reload_ser refuse the settings on it.
static char ParityLetter(int16_t parity) {
    switch (parity) {
    case 0: return 's';
    case 1: return 'm';
    case 2: return 'o';
    case 3: return 'e';
    case 4: return 'n';
    default: return 0;
    }
}

// Builds the text BuildCommDCB parses, with data bits before stop bits although the parameters
// come the other way round: port 1, 9600 baud, parity 4, 1 stop bit and 7 data bits give
// "COM1:9600,n,7,1". An unknown parity returns 0 and leaves the text empty.
char SerialSettingsText(int16_t com, uint32_t bauds, int16_t parity, int16_t stop, int16_t nbits,
                        char* text, unsigned size) {
    char letter = ParityLetter(parity);
    if (size == 0) return letter;
    text[0] = 0;
    if (letter)
        std::snprintf(text, size, "COM%1u:%u,%c,%c,%c", unsigned(uint16_t(com)), unsigned(bauds), letter,
                      char('0' + nbits), char('0' + stop));
    return letter;
}

// A device named under key COMn wins and returns false; otherwise the default is used and the
// result is true. Ports count from 1 and devices from 0, so port 1 becomes /dev/ttyS0.
bool SerialDevicePath(int com, char* path, unsigned size) {
    if (size == 0) return false;
    std::array<char, 8> key{};
    std::snprintf(key.data(), key.size(), "COM%1u", unsigned(com) % 10);
    std::array<char, 151> value{};
    config::GestSetupNebLine(key.data(), value.data(), unsigned(value.size()));
    if (value[0]) {
        std::snprintf(path, size, "%s", value.data());
        return false;
    }
    std::snprintf(path, size, "/dev/ttyS%u", unsigned(com) > 0 ? unsigned(com) - 1 : 0u);
    return true;
}

static void LogError(const char* format, int code) {
    // The code is printed as 16 unsigned bits, so -2 appears as 65534. The format must hold
    // exactly one %u.
    std::snprintf(core::Stampa.data(), core::Stampa.size(), format, unsigned(uint16_t(code)));
    core::aprintf(0, LOG_ERR);
}

// A port that opened but could not be set up is closed again: the session
// open fails and nothing else would use it, and a later attempt can reopen it.
static int FailAfterOpen(const char* format, int code, const char* path) {
    LogError(format, code);
    // A null path leaves out the second line, for a failure that came from the settings text and
    // not from the device.
    if (path) {
        std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s: %s\n", path, platform::CommLastErrorText());
        core::aprintf(0, LOG_ERR);
    }
    platform::CloseComm(idComDev);
    idComDev = -1;
    return -1;
}

// The operator sees which device runs with which settings, and when no
// COMn key named it. A remote line is only being connected to here; a raw
// TCP line takes no settings at all.
static void LogPortSettings(const char* path, bool default_path, int16_t com, uint32_t bauds, int16_t parity,
                            int16_t stop, int16_t nbits) {
    char origin[48] = "";
    if (default_path) std::snprintf(origin, sizeof origin, " (chiave COM%d assente: valore predefinito)", int(com));
    char settings[96];
    std::snprintf(settings, sizeof settings, "%u baud, parita' %c, %d bit di dati, %d di stop", unsigned(bauds),
                  char(std::toupper((unsigned char)ParityLetter(parity))), int(nbits), int(stop));
    platform::RemoteAddress remote;
    if (!platform::ParseRemoteAddress(path, &remote))
        std::snprintf(core::Stampa.data(), core::Stampa.size(), "Porta seriale %s aperta: %s%s\n", path, settings, origin);
    else if (remote.telnet)
        std::snprintf(core::Stampa.data(), core::Stampa.size(),
                      "Porta seriale %s: collegamento in corso; impostazioni da inviare al server: %s\n", path, settings);
    else
        std::snprintf(core::Stampa.data(), core::Stampa.size(),
                      "Porta seriale %s: collegamento in corso; linea TCP senza impostazioni (%s non applicati: "
                      "valgono quelli della porta del server)\n",
                      path, settings);
    core::aprintf(0, LOG_NOTICE);
}

// The settings text of COM as a device-control block for port id.
static int SerialDcb(int16_t com, uint32_t bauds, int16_t parity, int16_t stop, int16_t nbits, platform::DCB* dcb) {
    std::array<char, 40> settings{};
    SerialSettingsText(com, bauds, parity, stop, nbits, settings.data(), settings.size());
    int r = platform::BuildCommDCB(settings.data(), dcb);
    // The settings text carries neither the port id nor the flow control values, so they are added
    // once the block has been built. SetCommState gets nothing but this block and finds the port
    // through Id.
    dcb->Id = idComDev;
    dcb->fRtsflow = 1;
    dcb->XonLim = 2;
    dcb->XoffLim = 950;
    return r;
}

// Returns 0 when the port is open and set up, 1 for a port number, stop bits or data bits out of
// range, and -1 for a bad parity or a failed opening. Arguments are checked before the current
// port is closed, so a refused call leaves it running.
int open_ser(int16_t com, uint32_t bauds, int16_t parity, int16_t stop, int16_t nbits) {
    if (com != 1 && com != 2) return 1;
    if (!ParityLetter(parity)) {
        std::snprintf(core::Stampa.data(), core::Stampa.size(), "Errore di Parita':%u NON AMMESSO\n", unsigned(uint16_t(parity)));
        core::aprintf(0, LOG_ERR);
        return -1;
    }
    if ((stop != 1 && stop != 2) || (nbits != 7 && nbits != 8)) return 1;

    if (idComDev >= 0) close_ser();
    std::array<char, 151> path{};
    bool default_path = SerialDevicePath(com, path.data(), path.size());
    int id = platform::OpenComm(path.data(), kRxQueue, kTxQueue);
    // Stored before the settings are built, because SerialDcb copies idComDev into the block.
    // After a failed opening it stays negative, which marks the port as closed.
    idComDev = int16_t(id);
    if (id < 0) {
        LogError("Errore di Apertura OpenComm:%u \n", id);
        std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s: %s\n", path.data(), platform::CommLastErrorText());
        core::aprintf(0, LOG_ERR);
        return -1;
    }

    platform::DCB dcb;
    int r = SerialDcb(com, bauds, parity, stop, nbits, &dcb);
    if (r < 0) return FailAfterOpen("Errore di Apertura BuildCommDCB:%u \n", r, nullptr);
    r = platform::SetCommState(&dcb);
    if (r < 0) return FailAfterOpen("Errore di Apertura SetCommState:%u \n", r, path.data());
    LogPortSettings(path.data(), default_path, com, bauds, parity, stop, nbits);

    // A new line starts with no half-received message and no pending NAK from the previous one,
    // and puts_ser sends plain text until framing is switched on.
    RxResetBuffer();
    flag_error = 0;
    flag_NACK = 0;
    StxRec.STX_Active = 0;
    return 0;
}

// Applies a changed COM key to the port already in use, keeping its id, and does nothing when no
// port is open. Bad settings are logged and the port is reopened with the ones in force.
void reload_ser() {
    if (idComDev < 0) return;
    std::array<char, 151> com{};
    config::GestSetupNeb("COM", com);
    TipoSerialParams was = SerialParams;
    platform::DCB dcb;
    // The order matters: SerialDcb runs last, once the new values have passed the other tests, and
    // leaves in dcb the block handed to ReopenComm below.
    if (ControlSerialSetup(com.data()) != 0 || (SerialParams.com != 1 && SerialParams.com != 2) ||
        !ParityLetter(SerialParams.parity) ||
        SerialDcb(SerialParams.com, SerialParams.bauds, SerialParams.parity, SerialParams.stop, SerialParams.nbits,
                  &dcb) != 0) {
        SerialParams = was;
        std::snprintf(core::Stampa.data(), core::Stampa.size(),
                      "COM = %s: impostazioni non valide, la porta viene riaperta con quelle in uso\n", com.data());
        core::aprintf(0, LOG_ERR);
        platform::ReopenComm(idComDev);
        return;
    }
    std::array<char, 151> path{};
    // Looked up again because the new settings may name the other port or its COMn key may have
    // changed.
    bool default_path = SerialDevicePath(SerialParams.com, path.data(), path.size());
    LogPortSettings(path.data(), default_path, SerialParams.com, SerialParams.bauds, SerialParams.parity,
                    SerialParams.stop, SerialParams.nbits);
    platform::ReopenComm(idComDev, path.data(), dcb);
    // Bytes stored before the reopening must not join the first message that arrives after it.
    RxResetBuffer();
}

// Can be called again on a closed port: the negative id skips CloseComm.
void close_ser() {
    if (idComDev >= 0) platform::CloseComm(idComDev);
    idComDev = -1;
}

}  // namespace zarn::link
