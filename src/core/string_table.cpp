/*
 * Turns a text number into its text in two ways: StringTableText hands out the pointer held in the
 * constant table, while Messaggio copies that text into the shared szBufferMess and returns the
 * buffer. A number without a text gives nullptr from the first and an empty string from the
 * second. Each call of Messaggio overwrites the text of the one before, so a caller that needs two
 * texts at once must copy the first elsewhere before asking for the second. Some texts, such as 36
 * and 40, are printf formats whose placeholders the caller has to fill.
 */
#include "core/string_table.h"

#include <cstring>

#include "core/shared_buffers.h"

namespace zarn::core {

namespace {

// Indexed by number. 0..17 and 19 are the DDE error texts; 18 exists but no
// error code selects it; 20..30 do not exist.
const char* const kTexts[kStringTableSize] = {
    /* 0 */ "Timeout during synchronous advise transaction!",
    /* 1 */ "Server application busy!",
    /* 2 */ "Timeout during synchronous data transaction!",
    /* 3 */ "Dde not initialised!",
    /* 4 */ "Application can only monitor or to be a client!",
    /* 5 */ "Timeout during synchronous exec transaction!",
    /* 6 */ "Invalid parameter in Dde transaction",
    /* 7 */ "Server too fast",
    /* 8 */ "Memory allocation error",
    /* 9 */ "Conversation not established!",
    /* 10 */ "Transaction failed",
    /* 11 */ "Timeout during poke transaction!",
    /* 12 */ "Call to PostMessage() failed",
    /* 13 */ "Synchronous transaction already in progress!",
    /* 14 */ "The server is dead",
    /* 15 */ "Dde internal error",
    /* 16 */ "Timeout during end advise transaction!",
    /* 17 */ "Invalid transaction identifier",
    /* 18 */ "Unknown Dde error!",
    /* 19 */ "Nessun errore presente",
    /* 20..30 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 31 */ "DUZUDOV: Programma di comunicazione tra PC e Terminali Versione 3.05",
    /* 32 */ "Consente il trasferimento del software e degli archivi",
    /* 33 */ "da e verso i terminali tramite la libreria ZARN",
    /* 34 */ "Trasmette i messaggi interattivi tramite protocollo DDE.",
    /* 35 */ "... OK: Linea di comunicazione aperta *** ATTIVARE I TERMINALI ***",
    /* 36 */ "Problemi nella ricezione seriale: %s",
    /* 37 */ "\nRx #%u  [%i]: <%s>",
    /* 38 */ "OFF LINE",
    /* 39 */ "ON  LINE",
    /* 40 */ "Cambio Verbosita' (ammessi da 0 a 5)    Attuale Livello: %i",
    /* 41 */ "Errore nell' apertura della sessione Zarn. Impossibile continuare",
    /* 42 */ "mancano il file oggetto e il sorgente per i terminali",
    /* 43 */ "manca il file oggetto per i terminali",
    /* 44 */ "i parametri della seriale sono errati",
    /* 45 */ "la porta seriale non risponde",
    /* 46 */ "Timeout in ricezione seriale: coda caratteri reinizializzata",
    /* 47 */ "Break dalla linea seriale",
    /* 48 */ "Timeout CTS",
    /* 49 */ "Timeout DSR",
    /* 50 */ "Errore di frame",
    /* 51 */ "il pc ha perso un carattere",
    /* 52 */ "coda di ricezione piena",
    /* 53 */ " errore di parita'",
    /* 54 */ "coda di trasmissione piena",
    /* 55 */ "errore sconosciuto",
};

}  // namespace

const char* StringTableText(int n) {
    // Keeps the index inside the array. Numbers 20 to 30 pass this test and still give nullptr,
    // because their slots hold it.
    if (n < 0 || n >= kStringTableSize) return nullptr;
    return kTexts[n];
}

const char* Messaggio(int n) {
    const char* text = StringTableText(n);
    // At most 764 characters and the terminator, as the resource loader did.
    constexpr std::size_t kMax = 764;
    // A missing text counts as length 0, so it skips the copy and leaves just the terminator in
    // the buffer.
    std::size_t len = text ? std::strlen(text) : 0;
    if (len > kMax) len = kMax;
    if (len) std::memcpy(szBufferMess.data(), text, len);
    // Placed right after the copied bytes, it cuts off what a longer earlier text left behind:
    // text 48 has 11 characters, so index 11 ends it even after the 25 characters of text 47.
    szBufferMess[len] = '\0';
    return szBufferMess.data();
}

}  // namespace zarn::core
