// zarndrv --check: reads config.neb of the working directory as the start-up
// would, and reports every key with its value and every problem, naming the
// key and the value. Opens nothing for writing: not the status file, not the
// serial device, not the DDE namespace.
#pragma once

#include <cstdio>

namespace zarn::shell {

// Writes the report to out. 0 when the driver could start with this
// configuration, 1 when it could not. connect: a remote line's server is
// tried with one TCP connection (else only the name's form is checked).
int CheckConfiguration(FILE* out, bool connect = false);

}  // namespace zarn::shell
