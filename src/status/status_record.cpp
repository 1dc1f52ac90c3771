// The status record's bytes: the file's layout of the in-memory record, and
// the two clearing operations of the working record.
#include "status/status_file.h"

#include "util/little_endian.h"

#include <cstring>

namespace zarn::status {

// Holds the working status record and converts records between memory and the fixed byte layout of
// the file. The encoder and decoder work on any record the caller passes, while the two clearing
// functions change only the shared FileStatusRec. The archive functions also read and change that
// record, so code that needs it blank for a moment, as FreshRecords does, saves it first and puts
// it back. The static checks stop the build when a field's size no longer matches the gap between
// its offsets.
TipoFileStatusRec FileStatusRec{};

// The in-memory fields lie in the file's order; the encoder below fixes the
// file offsets, and these checks keep the two tables in step.
static_assert(sizeof(TipoFileStatusRec::Funzione) == StatusOff::File - StatusOff::Funzione);
static_assert(sizeof(TipoFileStatusRec::File) == StatusOff::FileObj - StatusOff::File);
static_assert(sizeof(TipoFileStatusRec::FileObj) == StatusOff::FileOb3 - StatusOff::FileObj);
static_assert(sizeof(TipoFileStatusRec::FileOb3) == StatusOff::LenRec - StatusOff::FileOb3);
static_assert(sizeof(TipoFileStatusRec::LenRec) == StatusOff::NextRecAgg - StatusOff::LenRec);
static_assert(sizeof(TipoFileStatusRec::NextRecAgg) == StatusOff::ProVUD - StatusOff::NextRecAgg);
static_assert(sizeof(TipoFileStatusRec::ProVUD) == StatusOff::bakt - StatusOff::ProVUD);
static_assert(sizeof(TipoFileStatusRec::bakt) == StatusOff::ProFunz - StatusOff::bakt);
static_assert(sizeof(TipoFileStatusRec::ProFunz) == StatusOff::FirmFunz - StatusOff::ProFunz);
static_assert(sizeof(TipoFileStatusRec::FirmFunz) == StatusOff::PCFnome - StatusOff::FirmFunz);
static_assert(sizeof(TipoFileStatusRec::PCFnome) == StatusOff::PCFlen - StatusOff::PCFnome);
static_assert(sizeof(TipoFileStatusRec::PCFlen) == StatusOff::PCFrec - StatusOff::PCFlen);
static_assert(sizeof(TipoFileStatusRec::PCFrec) == StatusOff::ImgFnome - StatusOff::PCFrec);
static_assert(sizeof(TipoFileStatusRec::ImgFnome) == StatusOff::BufAgg - StatusOff::ImgFnome);
static_assert(sizeof(TipoFileStatusRec::BufAgg) == StatusOff::Decl - StatusOff::BufAgg);
static_assert(sizeof(TipoFileStatusRec::Decl) == StatusOff::AggFrst - StatusOff::Decl);
static_assert(sizeof(TipoFileStatusRec::AggFrst) == StatusOff::stato - StatusOff::AggFrst);
// The last field has no following offset to measure against, so its end must meet the record size;
// a field added after it fails here until StatusRecSize grows too.
static_assert(StatusOff::stato + sizeof(TipoFileStatusRec::stato) == StatusRecSize);

namespace {

// N comes from the array's type, so the whole field is copied, including whatever lies after the
// terminating NUL.
template <size_t N>
void PutText(unsigned char* out, int off, const std::array<char, N>& text) {
    std::memcpy(out + off, text.data(), N);
}

template <size_t N>
void GetText(const unsigned char* in, int off, std::array<char, N>& text) {
    std::memcpy(text.data(), in + off, N);
    // The file's bytes may lack a NUL, so the last one is overwritten: an 86-byte name field
    // yields at most 85 characters, and a nonzero last byte is lost.
    text[N - 1] = 0;
}

}  // namespace

// The caller's buffer must hold StatusRecSize bytes. Numbers go low byte first whatever the
// machine: a LenRec of 275 (0x0113) is stored as 13 01.
void EncodeStatusRec(const TipoFileStatusRec& r, unsigned char* out) {
    PutText(out, StatusOff::Funzione, r.Funzione);
    PutText(out, StatusOff::File, r.File);
    PutText(out, StatusOff::FileObj, r.FileObj);
    PutText(out, StatusOff::FileOb3, r.FileOb3);
    util::PutLe16(out + StatusOff::LenRec, uint16_t(r.LenRec));
    util::PutLe32(out + StatusOff::NextRecAgg, uint32_t(r.NextRecAgg));
    util::PutLe16(out + StatusOff::ProVUD, r.ProVUD);
    PutText(out, StatusOff::bakt, r.bakt);
    util::PutLe16(out + StatusOff::ProFunz, r.ProFunz);
    PutText(out, StatusOff::FirmFunz, r.FirmFunz);
    PutText(out, StatusOff::PCFnome, r.PCFnome);
    util::PutLe16(out + StatusOff::PCFlen, r.PCFlen);
    util::PutLe16(out + StatusOff::PCFrec, r.PCFrec);
    PutText(out, StatusOff::ImgFnome, r.ImgFnome);
    PutText(out, StatusOff::BufAgg, r.BufAgg);
    PutText(out, StatusOff::Decl, r.Decl);
    out[StatusOff::AggFrst] = uint8_t(r.AggFrst);
    out[StatusOff::stato] = uint8_t(r.stato);
}

void DecodeStatusRec(const unsigned char* in, TipoFileStatusRec& r) {
    GetText(in, StatusOff::Funzione, r.Funzione);
    GetText(in, StatusOff::File, r.File);
    GetText(in, StatusOff::FileObj, r.FileObj);
    GetText(in, StatusOff::FileOb3, r.FileOb3);
    // The cast restores the sign that the unsigned read drops: FF FF becomes -1, not 65535.
    r.LenRec = int16_t(util::GetLe16(in + StatusOff::LenRec));
    r.NextRecAgg = int32_t(util::GetLe32(in + StatusOff::NextRecAgg));
    r.ProVUD = util::GetLe16(in + StatusOff::ProVUD);
    GetText(in, StatusOff::bakt, r.bakt);
    r.ProFunz = util::GetLe16(in + StatusOff::ProFunz);
    // FirmFunz is a byte field; it is compared as a text, so it is kept terminated too.
    GetText(in, StatusOff::FirmFunz, r.FirmFunz);
    GetText(in, StatusOff::PCFnome, r.PCFnome);
    r.PCFlen = util::GetLe16(in + StatusOff::PCFlen);
    r.PCFrec = util::GetLe16(in + StatusOff::PCFrec);
    GetText(in, StatusOff::ImgFnome, r.ImgFnome);
    GetText(in, StatusOff::BufAgg, r.BufAgg);
    GetText(in, StatusOff::Decl, r.Decl);
    // Going through int8_t makes the byte signed whether or not plain char is: 0xFF reads as -1.
    r.AggFrst = int8_t(in[StatusOff::AggFrst]);
    r.stato = int8_t(in[StatusOff::stato]);
}

// Texts are emptied by their first byte alone: "ordini" becomes a NUL followed by "rdini", and the
// encoder still writes those leftover bytes.
void BlankStatusRec() {
    FileStatusRec.Funzione[0] = 0;
    FileStatusRec.File[0] = 0;
    FileStatusRec.LenRec = 0;
    FileStatusRec.NextRecAgg = 0;
}

// Even after both clearings FileObj, FileOb3, bakt, AggFrst and stato keep their values;
// FreshRecords therefore zeroes AggFrst itself.
void BlankStatusVud2() {
    // Unlike the other numbers, this one is cleared to all ones, so a zeroed record is not the
    // same as a cleared one.
    FileStatusRec.ProVUD = 0xFFFF;
    FileStatusRec.ProFunz = 0;
    FileStatusRec.PCFlen = 0;
    FileStatusRec.PCFrec = 0;
    FileStatusRec.FirmFunz[0] = 0;
    FileStatusRec.PCFnome[0] = 0;
    FileStatusRec.ImgFnome[0] = 0;
    FileStatusRec.BufAgg[0] = 0;
    FileStatusRec.Decl[0] = 0;
}

}  // namespace zarn::status
