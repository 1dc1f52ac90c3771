// The port layer's own log lines (through the hook the shell installs).
#pragma once

namespace platform {

void CommLog(const char* text);

}  // namespace platform
