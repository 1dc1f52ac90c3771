// What zarn-status shows: the status file "zarnsts.tmp" read whole (never
// written), checked to be one, and each terminal's record put in words.
#pragma once

#include "status/status_file.h"

#include <array>
#include <string>
#include <vector>

using namespace zarn::status;

struct TerminalView {
    int terminal = 0;
    int group = -1;             // -1: in no program group of config.neb
    bool blank = false;         // no series under way and no last request
    std::string function;       // "Z.", "X.", "W.", "V." or empty
    std::string series;         // preload, load, update, download, archive transfer, or empty
    std::string file;           // the file of that series
    long position = -1;         // record the series stands at; -1 when it has none
    std::string list;           // archive transfer: "load list", "update list" or "download list"
    int last_request = -1;      // number of the last firmware request; -1 none
    std::string last_head;      // its head ("C." ...), control bytes left out
};

struct StatusView {
    std::string path;
    std::vector<TerminalView> terminals;  // all 80
};

// Reads path whole. False with a one-line reason in *why when it is missing,
// unreadable, shorter than 80 records or not a status file at all.
bool ReadStatusView(const std::string& path, StatusView* view, std::string* why);
// Groups of the terminals from P0 and P1 of config.neb in the current
// directory (as the driver sets them up); terminals of no group keep -1.
void ApplyGroups(StatusView* view);

// The table (blank records left out unless all), and the JSON document.
std::string StatusTable(const StatusView& view, bool all);
std::string StatusJson(const StatusView& view, bool all);
