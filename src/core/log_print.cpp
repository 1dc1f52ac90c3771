// Log printing: texts go to the main window's log by command 1, sent, so the
// buffer may be reused as soon as the call returns.
#include "core/log_print.h"

#include "core/log_repeat.h"
#include "core/main_window.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zarn::core {

std::array<char, 1276> Stampa{};
int ZarnVerbose = 0;

static std::array<char, 265> AuxBufDisplay{};
static const int16_t* numbered_switch = nullptr;

// Read by the window while a text is handed over.
static int text_priority = LOG_INFO;

int LogTextPriority() { return text_priority; }

void SetNumberedMessagesSwitch(const int16_t* verboso) { numbered_switch = verboso; }

// The priority travels beside the text in text_priority, since the command carries only a code and
// a string. It holds only during SendCommand, which returns after the window has handled the text.
// Putting back the saved value, not LOG_INFO, keeps an outer text's priority right when handling
// it logs another.
static void HandOver(int priority, const char* text) {
    int saved = text_priority;
    text_priority = priority;
    SendCommand(CmdLogText, text);
    text_priority = saved;
}

// Built on first use and never deleted, so its destructor, which would cancel a timer on the loop,
// doesn't run at exit.
LogRepeats& TheLogRepeats() {
    static LogRepeats& repeats = *new LogRepeats(HandOver);  // lives as long as the timers
    return repeats;
}

void LogLine(int priority, const char* text) { TheLogRepeats().Log(priority, text); }

static bool diagnostic_priorities = false;
// Kept across calls because a line may arrive in pieces: only the piece that opens it gets a tag.
static bool diagnostic_line_start = true;

void SetDiagnosticPriorities(bool on) { diagnostic_priorities = on; }

void DiagnosticText(int priority, const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        // With priorities on, "a\n\nb" at LOG_ERR becomes "<3>a\n\n<3>b"; an empty line gets no
        // tag. The mask keeps the severity, 0 to 7, and drops facility bits.
        if (diagnostic_priorities && diagnostic_line_start && *p != '\n') out += "<" + std::to_string(priority & 7) + ">";
        diagnostic_line_start = *p == '\n';
        out += *p;
    }
    std::fputs(out.c_str(), stderr);
}

void aprintf(int Level, int priority) {
    if (ZarnVerbose >= Level) LogLine(priority, Stampa.data());
}

void LogNow(int priority, const char* format, ...) {
    char line[401];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    LogLine(priority, line);
}

// Each character written adds one to both out and width, so the loop, entered at 249 at most, ends
// at 253 at most; with "<13>" and its NUL that is 258 of the 265 bytes. Control bytes are at most
// 31, so two digits do: 0x02 becomes "<02>". The buffer is rebuilt even when the verbosity keeps
// it from the log.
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
    if (ZarnVerbose >= 3) LogLine(LOG_INFO, AuxBufDisplay.data());
}

namespace {

// Formats one or more texts into Stampa and hands each over at level 0.
struct Numbered {
    int priority;
    template <typename... Args>
    void Emit(const char* format, Args... args) const {
        // Overwrites Stampa, so no argument may point into it; a longer text is cut at 1275
        // characters.
        std::snprintf(Stampa.data(), Stampa.size(), format, args...);
        aprintf(0, priority);
    }
    void EmitEmpty() const {
        Stampa[0] = 0;
        aprintf(0, priority);
    }
};

}  // namespace

void PrintVideo(int operazione, const char* Stringa, int priority) {
    // Read through the pointer at every call, so a change in the record takes effect with the next
    // message.
    if (!numbered_switch || *numbered_switch == 0) return;
    const char* arg = Stringa ? Stringa : "";
    const Numbered out{priority};
    switch (operazione) {
    case 1:
        out.Emit("%s%s\n", "Rete DuzuDov versione ", "3.10 - 01/12/1997 per Vud2 e Tolvo");
        out.Emit("%s\n", "Inizializzazione rete... ");
        break;
    case 2: out.Emit("%s%s%s\n", "Compilazione file sorgente ", arg, "; attendere..."); break;
    case 3: out.Emit("%s%s\n", "Apertura file: ", arg); break;
    case 4: out.Emit("%s%s\n", arg, " :questo file non esiste!"); break;
    case 5: out.Emit("%s\n", "Accesso file di stato... "); break;
    case 6: out.Emit("%s\n", "File di stato NON esiste! Creazione..."); break;
    case 7: out.Emit("%s\n", "Analisi fasi sospese..."); break;
    case 8: out.Emit("%s\n", "Apertura porta seriale... "); break;
    case 9: out.Emit("%s\n", "DuzuDov inizializzata..."); break;
    case 10: out.Emit("%s%s\n", "Numero di terminale errato: ", arg); break;
    case 11:
        // Tested here too, so that the empty text isn't sent when DisplayMessageString would log
        // nothing.
        if (ZarnVerbose >= 3) {
            out.EmitEmpty();
            DisplayMessageString(arg);
        }
        break;
    case 12: out.Emit("%s\n", "** Ripristino Errori **"); break;
    case 13: out.Emit("%s\n", "** Setup di NEB **"); break;
    case 14: out.Emit("%s%s\n", "Offset errato nel file: ", arg); break;
    case 15: out.Emit("%s%s\n", "Settaggio errato della porta seriale: ", arg); break;
    case 16: out.Emit("\n%s\n", "*** Sessione Zarn conclusa ***"); break;
    case 17:
        out.EmitEmpty();
        out.Emit("%s", "TX: ");
        DisplayMessageString(arg);
        out.Emit("%s", "\n");
        break;
    case 18:
        out.EmitEmpty();
        out.Emit("%s %s\n", "Errore nella funzione: ", arg);
        break;
    case 19: out.Emit("%s %s\n", "Manca il file di configurazione: ", arg); break;
    default: break;
    }
}

}  // namespace zarn::core
