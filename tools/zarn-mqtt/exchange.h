// The DDE side: the bridge is the site's PC application. It serves its
// own service (the ZARNUSER name) with the item "txfile", watches the
// driver's "rxfile" with acknowledgement, and comes back to the driver
// whenever the driver was away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace exchange {

// A terminal message offered on "rxfile" (its bytes without the
// terminator). True: it is safe with us, the driver gets DDE_FACK.
using RxHandler = std::function<bool(const std::string& data)>;
// The driver came or went.
using DriverHandler = std::function<void(bool present)>;

// Opens both instances and registers service. False with a reason.
bool Open(const std::string& service, int timeout_ms, RxHandler rx, DriverHandler driver, std::string* why);
// Keeps trying to reach the driver (every retry_ms) while it is not there.
void KeepAttached(int retry_ms);
// Both advise loops stand: ours on "rxfile", the driver's on "txfile".
bool DriverPresent();
// Offers data ('0' + terminal, the message; no terminator) on "txfile" and
// waits for the driver's answer. True once the driver has taken it.
bool Deliver(const std::string& data);
// Ends our loop on "rxfile" (the driver says goodbye on "txfile") and closes.
void Close();

}  // namespace exchange
