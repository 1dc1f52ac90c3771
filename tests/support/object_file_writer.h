// Writes program object files (".OBJ") for tests and tools: a header with the
// section sizes and barcode, then the seven sections of 260-byte line records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ObjectFileSpec {
    std::vector<std::string> functions;   // F records
    std::vector<std::string> passwords;   // levels 0..P; P = size - 1 (empty: P = 0, one empty password)
    std::vector<std::string> data;        // levels 0..P-1; missing ones are written empty
    std::vector<std::string> file_pack;   // archive declarations
    std::vector<std::string> agg_first;   // global-load list
    std::vector<std::string> agg_files;   // update list
    std::vector<std::string> scar_files;  // download list
    std::string barcode;                  // blank-padded to 20 bytes
    int16_t vud2 = 0;
};

// A program with every section filled: two functions, a password level,
// three archives with their load, update and download lists.
ObjectFileSpec EverySectionProgram();

// The header record, 260 bytes.
std::string ObjectHeaderRecord(const ObjectFileSpec& layout);
// One line record, 260 bytes; lun < 0 means the text's own length. Text past
// 255 bytes is cut.
std::string ObjectLineRecord(const std::string& text, int lun = -1);
// The whole file.
std::string BuildObjectFile(const ObjectFileSpec& layout);
void WriteObjectFile(const std::string& path, const ObjectFileSpec& layout);
