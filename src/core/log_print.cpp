// Log printing: texts go to the main window's log by command 1, sent, so the
// buffer may be reused as soon as the call returns.
#include "core/log_print.h"

#include "config/config_reader.h"
#include "core/main_window.h"

#include <cstdarg>
#include <cstdio>

using namespace zarn::config;

namespace zarn::core {

std::array<char, 1276> Stampa{};
int ZarnVerbose = 0;

static std::array<char, 265> AuxBufDisplay{};

// Set while a text that reports a failure is handed over, so that a log
// kept by a service manager can tell errors from the rest.
static bool error_text = false;

namespace {
struct ErrorText {
    bool saved = error_text;
    explicit ErrorText(bool on) { error_text = error_text || on; }
    ~ErrorText() { error_text = saved; }
};
}  // namespace

bool LogTextIsError() { return error_text; }

void aprintf(int Level) {
    if (ZarnVerbose >= Level) SendCommand(CmdLogText, Stampa.data());
}

void LogNow(const char* format, ...) {
    char line[401];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    ErrorText failure(true);
    SendCommand(CmdLogText, line);
}

void DisplayMessageString(const char* Stringa) {
    unsigned out = 0;
    unsigned width = 0;
    for (const unsigned char* p = (const unsigned char*)Stringa; *p && width < 250; ++p) {
        if (*p < 0x20) {
            AuxBufDisplay[out++] = '<';
            AuxBufDisplay[out++] = char('0' + *p / 10);
            AuxBufDisplay[out++] = char('0' + *p % 10);
            AuxBufDisplay[out++] = '>';
            width += 4;
        } else {
            AuxBufDisplay[out++] = char(*p);
            width += 1;
        }
    }
    std::snprintf(&AuxBufDisplay[out], AuxBufDisplay.size() - out, "<13>");
    if (ZarnVerbose >= 3) SendCommand(CmdLogText, AuxBufDisplay.data());
}

// Formats one or more texts into Stampa and hands it over at level 0.
template <typename... Args>
static void Emit(const char* format, Args... args) {
    std::snprintf(Stampa.data(), Stampa.size(), format, args...);
    aprintf(0);
}

static void EmitEmpty() {
    Stampa[0] = 0;
    aprintf(0);
}

void PrintVideo(int operazione, const char* Stringa) {
    if (ConfigRec.Verboso == 0) return;
    const char* arg = Stringa ? Stringa : "";
    // The numbers that report a missing file, a bad number or a failed function.
    ErrorText failure(operazione == 4 || operazione == 10 || operazione == 14 || operazione == 18 ||
                      operazione == 19);
    switch (operazione) {
    case 1:
        Emit("%s%s\n", "Rete DuzuDov versione ", "3.10 - 01/12/1997 per Vud2 e Tolvo");
        Emit("%s\n", "Inizializzazione rete... ");
        break;
    case 2: Emit("%s%s%s\n", "Compilazione file sorgente ", arg, "; attendere..."); break;
    case 3: Emit("%s%s\n", "Apertura file: ", arg); break;
    case 4: Emit("%s%s\n", arg, " :questo file non esiste!"); break;
    case 5: Emit("%s\n", "Accesso file di stato... "); break;
    case 6: Emit("%s\n", "File di stato NON esiste! Creazione..."); break;
    case 7: Emit("%s\n", "Analisi fasi sospese..."); break;
    case 8: Emit("%s\n", "Apertura porta seriale... "); break;
    case 9: Emit("%s\n", "DuzuDov inizializzata..."); break;
    case 10: Emit("%s%s\n", "Numero di terminale errato: ", arg); break;
    case 11:
        if (ZarnVerbose >= 3) {
            EmitEmpty();
            DisplayMessageString(arg);
        }
        break;
    case 12: Emit("%s\n", "** Ripristino Errori **"); break;
    case 13: Emit("%s\n", "** Setup di NEB **"); break;
    case 14: Emit("%s%s\n", "Offset errato nel file: ", arg); break;
    case 15: Emit("%s%s\n", "Settaggio errato della porta seriale: ", arg); break;
    case 16: Emit("\n%s\n", "*** Sessione Zarn conclusa ***"); break;
    case 17:
        EmitEmpty();
        Emit("%s", "TX: ");
        DisplayMessageString(arg);
        Emit("%s", "\n");
        break;
    case 18:
        EmitEmpty();
        Emit("%s %s\n", "Errore nella funzione: ", arg);
        break;
    case 19: Emit("%s %s\n", "Manca il file di configurazione: ", arg); break;
    default: break;
    }
}

}  // namespace zarn::core
