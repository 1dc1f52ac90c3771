// Archive records as the terminal sees them and as the PC keeps them, worked
// out independently of the driver so that a run can check what the driver
// produced. A declaration such as "S12U2D3" names the fields: S text of the
// given width, U/I/D numbers whose size code gives the width (U 3,5,7;
// I 4,6,8; D 5,7,9,11). A PC record is the fields at their widths (text left,
// numbers right-aligned) and the three bytes 0x40 CR LF; a terminal record is
// the values joined by 0x01.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct Field {
    char type = 'S';  // 'S', 'U', 'I', 'D'
    int width = 0;
};

// Declarations built here keep to S, U, I, D with valid size codes; anything
// else is refused (false) so that a fixture never relies on undefined widths.
bool ParseDeclaration(const std::string& decl, std::vector<Field>* fields);
// Length of a PC record: the widths plus 3.
int PcRecordLength(const std::vector<Field>& fields);

// Values -> PC record (values longer than their field are cut; a fixture
// never makes one).
std::string MakePcRecord(const std::vector<Field>& fields, const std::vector<std::string>& values);
// PC record -> terminal record: text fields lose trailing blanks (bytes up
// to 0x20), numbers lose every blank.
std::string PcToTerminal(const std::vector<Field>& fields, const std::string& pc);
// Terminal record -> PC record of exactly PcRecordLength bytes.
std::string TerminalToPc(const std::vector<Field>& fields, const std::string& term);

// Splits bytes at a separator byte (every piece, empty ones too).
std::vector<std::string> SplitAt(const std::string& text, char sep);
// Joins pieces with a separator byte.
std::string JoinWith(const std::vector<std::string>& pieces, char sep);

// Records of a PC file of fixed-length records; a trailing part shorter
// than len is not a record.
std::vector<std::string> SplitRecords(const std::string& bytes, int len);

}  // namespace sim
