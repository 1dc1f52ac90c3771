// The floor of a request's own work: the least a program serving the line
// must do for one request of a kind, besides reading it and writing its
// reply. Written from what the driver is asked to do, in the fewest calls:
// every file kept open from the start, no opens, closes or checks, one
// positioned call for each piece of data and one sync for each file that
// must be durable before the reply goes out.
#pragma once

#include <cstddef>
#include <string>

struct RequestWork {
    bool config_stat = false;    // a question answered from config.neb: an edit must show at the next lookup
    size_t data_read = 0;        // bytes read from the file the request serves (object file, archive)
    size_t image_read = 0;       // bytes read from the terminal's image (an update compares it)
    size_t file_write = 0;       // bytes stored (image, PC file), then synced
    bool status_update = false;  // the terminal's status record rewritten durably: shadow, sync, record, sync
    bool note_input = true;      // the input queue noted before the reply (repeats left over from a stall)
};

// The files a work floor keeps open, made in its own directory.
struct WorkFiles {
    std::string config;  // the configuration's path, looked up by name
    int data = -1, image = -1, status = -1, shadow = -1, log = -1;
    size_t data_size = 0;
    unsigned long frames = 0;
};

// Makes the files in DIR: a data file holding DATA, an image as large, a
// status file of 80 records and its shadow, a log. False on a failure.
bool OpenWorkFiles(const std::string& dir, const std::string& config, const std::string& data, WorkFiles& f);

// One request's work: its Rx log line (one write), then the file calls W
// names. LINE is the descriptor the reply will go to (the input queue is
// noted on it). False when a call fails.
bool DoRequestWork(const RequestWork& w, WorkFiles& f, int line, const unsigned char* text, size_t len);
