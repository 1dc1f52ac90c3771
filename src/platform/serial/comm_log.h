// The port layer's own log lines (through the hook the shell installs).
#pragma once

#include <syslog.h>

namespace platform {

void CommLog(int priority, const char* text);

}  // namespace platform
