/*
 * Resets the driver's global state in place, then passes requests through its shared receive and
 * transmit buffers. StartInProcessDriver has to come before the first ServeInProcess.
 */
#include "support/in_process_driver.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "session/session.h"
#include "status/status_file.h"
#include "support/recording_window.h"
#include "terminal/object_file.h"
#include "terminal/params.h"

#include <cstdint>
#include <cstdio>

int StartInProcessDriver() {
    zarn::link::close_ser();
    zarn::status::CloseStatusFile();
    for (int g = 0; g < zarn::terminal::MaxGroupsOBJ; ++g) zarn::terminal::ClearGroupOBJ(g);
    InstallRecordingMainWindow();
    char config[] = "CONFIG.NEB";
    return zarn::session::OpenZARN(config);
}

std::string ServeInProcess(int term, const std::string& body) {
    using zarn::link::StxRec;
    // Terminal 3 with body "AB" arrives as "3AB".
    std::snprintf(zarn::link::local_buffer_rx.data(), zarn::link::local_buffer_rx.size(), "%c%s",
                  char('0' + term), body.c_str());
    StxRec.STX_Active = 0;
    // Emptied first, so that a reply to an earlier request is not taken for this one's.
    StxRec.UltimoTxMsg[0] = 0;
    int16_t nt = 0;
    zarn::session::RxZARN(&nt, zarn::terminal::param);
    const char* sent = StxRec.UltimoTxMsg.data();
    return sent[0] ? std::string(sent + 1) : std::string();
}
