// The program object file (".OBJ") of a terminal program group: records of
// 260 bytes, record 0 the header with the section sizes, every other record
// a line of text. The lookups fetch one line for the terminal being served
// (file from FileStatusRec.FileObj, section sizes of group GRP).
//
// Rules for files that do not keep to the format:
// - A record counts only when all its 260 bytes are in the file; a file that
//   ends inside a record gives the lookup's failure result.
// - A line record whose Lun lies outside 0..255 is corrupt: failure result.
// - A header with a negative section size, or a header shorter than 260
//   bytes, is refused at start-up (logged): the group keeps all sizes 0.
// - A line lookup never reads record 0 (the header) as a line.
#pragma once

#include <array>
#include <cstdint>

namespace zarn::terminal {

constexpr int RecOBJSize = 260;
constexpr int MaxGroupsOBJ = 8;   // entries of the per-group tables
constexpr int MaxTerminals = 80;  // terminal numbers 0..79

// Byte offsets inside a record of the file.
namespace HeadOff {
constexpr int Message = 0;
constexpr int VUD2 = 80;
constexpr int BARCODE = 82;
constexpr int LASTFUNPACK = 102;
constexpr int LASTPASSW = 104;
constexpr int LASTFILEPACK = 106;
constexpr int LASTAGGFIRST = 108;
constexpr int LASTAGGFILES = 110;
constexpr int LASTSCARFILES = 112;
constexpr int EndLine = 114;
constexpr int Rest = 117;
}  // namespace HeadOff
namespace LineOff {
constexpr int Lun = 0;
constexpr int Linea = 2;
constexpr int EndLine = 257;
}  // namespace LineOff

struct s_HeadOBJ {
    std::array<char, 80> Message;   // not interpreted
    int16_t VUD2;
    std::array<char, 20> BARCODE;   // blank-padded, first 19 bytes used
    int16_t LASTFUNPACK;            // F: function records
    int16_t LASTPASSW;              // P: highest password level
    int16_t LASTFILEPACK;           // FP: file-pack records
    int16_t LASTAGGFIRST;           // AF: global-load list
    int16_t LASTAGGFILES;           // AG: update list
    int16_t LASTSCARFILES;          // download list
    std::array<char, 3> EndLine;
    std::array<char, 143> Rest;
};

struct s_LineOBJ {
    int16_t Lun;                    // text length 0..255
    std::array<char, 255> Linea;
    std::array<char, 3> EndLine;
};

// The two views of one record. In memory each view is filled from the file
// bytes by DecodeHeadOBJ / DecodeLineOBJ, never by copying raw bytes, so the
// program does not depend on the host's byte order.
union u_RecOBJ {
    s_HeadOBJ head;
    s_LineOBJ line;
};

void DecodeHeadOBJ(const unsigned char* in /* RecOBJSize */, s_HeadOBJ& head);
void DecodeLineOBJ(const unsigned char* in /* RecOBJSize */, s_LineOBJ& line);
void EncodeHeadOBJ(const s_HeadOBJ& head, unsigned char* out /* RecOBJSize */);
void EncodeLineOBJ(const s_LineOBJ& line, unsigned char* out /* RecOBJSize */);

// Per-group tables; groups 0 and 1 are used.
extern std::array<u_RecOBJ, MaxGroupsOBJ> TestaOBJ;  // header records
extern std::array<u_RecOBJ, MaxGroupsOBJ> RecOBJ;    // line buffers of the lookups
extern std::array<int16_t, MaxGroupsOBJ> VUD2;
extern std::array<int16_t, MaxGroupsOBJ> LASTFUNPACK;
extern std::array<int16_t, MaxGroupsOBJ> LASTPASSW;
extern std::array<int16_t, MaxGroupsOBJ> LASTFILEPACK;
extern std::array<int16_t, MaxGroupsOBJ> LASTAGGFIRST;
extern std::array<int16_t, MaxGroupsOBJ> LASTAGGFILES;
extern std::array<int16_t, MaxGroupsOBJ> LASTSCARFILES;
extern std::array<int16_t, MaxTerminals> GROUPVUD;  // group of each terminal
extern int16_t GRP;                                 // group of the terminal served

// Start-up: the six section counts of group g set to 0.
void ClearGroupOBJ(int g);
// Start-up: reads the header of NomeObj into TestaOBJ[g] and copies its
// seven fields into the tables. 0 done, 1 refused (logged, sizes stay 0).
// NomeObj is folded to lower case in place.
int ReadTestaOBJ(int g, char* NomeObj);

// The lookups. StrRit holds at least 256 bytes; each leaves a terminated text.
void GetFunzPerVUD(int NumProgr, char* StrRit);             // failure: "\x02"
void GetPsswdPerVUD(int NumProgr, char* StrRit, int mode);  // 0 password, else data
void GetBarcPerVUD(char* StrRit);                           // " " when empty
void GetFilePack(char* StrRit, int NumProg);
// The three lists: false when a record of the list could not be read
// (logged at error priority; StrRit is then empty, and is no end of list).
bool GetAggFirst(char* StrRit, int NumProg);
bool GetAggFiles(char* StrRit, int NumProg);
bool GetScarFiles(char* StrRit, int NumProg);

}  // namespace zarn::terminal
