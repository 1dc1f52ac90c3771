// The configuration file "config.neb": key = value lines; every lookup sees
// the file as it is.
#pragma once

#include <array>
#include <cstdint>

namespace zarn::config {

extern std::array<char, 85> FileConfig;
extern std::array<char, 151> ValoreConfigNeb;

// Looks MessaggioNeb up and leaves its value (at most Valore_size - 1
// characters; a longer value is cut) in Valore; empty when absent. Returns
// Valore. The file is read up to its first 64 KiB; anything past that is
// outside the format and ignored.
char* GestSetupNeb(const char* MessaggioNeb, char* Valore, unsigned Valore_size);
inline char* GestSetupNeb(const char* MessaggioNeb, std::array<char, 151>& Valore) {
    return GestSetupNeb(MessaggioNeb, Valore.data(), Valore.size());
}

// The lookup itself, over a NUL-terminated text: the same rules as
// GestSetupNeb. It reads the text once from front to back (each position is
// a key candidate only while its line holds nothing but blanks before it),
// so its work grows with the text's length times at most the key's length.
// steps, when given, receives the characters it looked at.
// keep_scheme: the "//" of a "scheme://" at the start of the value is part
// of it, not a comment (line names, below).
char* FindConfigValue(const char* text, const char* key, char* Valore, unsigned Valore_size,
                      unsigned long* steps = nullptr, bool keep_scheme = false);
// GestSetupNeb for a line name (COM1, COM2): "rfc2217://host:port" keeps
// its "//".
char* GestSetupNebLine(const char* MessaggioNeb, char* Valore, unsigned Valore_size);

// The number at the start of a value: blanks, one sign, digits; no digits
// gives 0. Kept in 16 bits.
int16_t ConfigNumber(const char* value);

struct TipoConfigRec {
    std::array<char, 86> NomeCompilatore;
    int16_t NumeroSecondiTimeout;
    int16_t Verboso;
    int16_t Seriale;
    int16_t Ripeto;
    std::array<char, 41> ParamSeriale;
};
extern TipoConfigRec ConfigRec;

}  // namespace zarn::config
