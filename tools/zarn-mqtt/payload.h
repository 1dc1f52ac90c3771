// The JSON payloads on the broker's topics. A string in them holds one
// character per byte: the byte's value is the character's code point
// (U+0000 to U+00FF, ISO-8859-1), so every byte, 8-bit ones included, comes
// back exactly by decoding as Latin-1; "data" holds the same bytes in base64.
#pragma once

#include <cstdint>
#include <string>

struct SpooledMessage;

std::string Base64(const std::string& bytes);
// False on a character outside the alphabet or a wrong length.
bool FromBase64(const std::string& text, std::string* bytes);

// A JSON string literal of bytes, each byte as the code point of its value.
std::string JsonBytes(const std::string& bytes);

// UTC, "2027-01-03T04:05:06.789Z".
std::string IsoTime(int64_t ms);

// A terminal's message on …/terminal/NN/rx: site, terminal, seq, time,
// dup, the 16 fields and the exact bytes after the terminal digit.
std::string RxPayload(const std::string& site, const SpooledMessage& m, bool dup);

// The message for a terminal out of a payload on …/terminal/NN/tx: a JSON
// object with "text" (one character per byte, as above) or "data"
// (base64). False with a reason for anything else.
bool TxBytes(const std::string& payload, std::string* bytes, std::string* why);
