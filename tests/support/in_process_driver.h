// The driver run in the calling process on the current working directory,
// one request at a time and with no line traffic: what the durability tests
// and the slow-disk benchmark drive to see each request's file work alone.
#pragma once

#include <string>

// Closes what a previous start left open and starts the driver afresh on
// CONFIG.NEB, as after a restart or a power cut. Returns OpenZARN's result.
int StartInProcessDriver();

// Hands the driver terminal term's request body as if it had arrived on the
// line, and returns the reply it left for the line (without the terminal's
// number), or an empty text when it gave none.
std::string ServeInProcess(int term, const std::string& body);
