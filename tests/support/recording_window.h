// A main window for tests: records every internal command it is sent and
// answers 0, so modules that log or deliver frames can be observed.
#pragma once

#include "platform/loop/loop.h"

#include <string>
#include <vector>

struct RecordedCommand {
    long code;
    std::string text;
};

// Makes the loop (no display) if needed, creates the recording window and
// makes it hwndMain. Returns the recorded list, cleared.
std::vector<RecordedCommand>& InstallRecordingMainWindow();
// Texts of the recorded commands with this code.
std::vector<std::string> RecordedTexts(long code);
