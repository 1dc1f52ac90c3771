/*
 * Converts between data bytes and a printable line, in both directions: VisibleText spells bytes
 * out, InputToData reads such a line back, and raw switches the <NN> notation off in both.
 */
#include "zarn_dde_tool.h"

#include "util/byte_text.h"

namespace {

// "<NN>" or "<NNN>" at line[i], decimal, at most 255: the byte, else -1.
int GroupAt(const std::string& line, size_t i, size_t* length) {
    if (line[i] != '<') return -1;
    size_t j = i + 1;
    // Three digits at most are read, so value cannot pass 999.
    int value = 0;
    while (j < line.size() && j - i <= 3 && line[j] >= '0' && line[j] <= '9') value = value * 10 + (line[j++] - '0');
    size_t digits = j - i - 1;
    if ((digits != 2 && digits != 3) || j >= line.size() || line[j] != '>' || value > 255) return -1;
    *length = j - i + 1;
    return value;
}

}  // namespace

std::string VisibleText(const std::string& bytes, bool raw) {
    size_t end = bytes.find('\0');
    std::string text = bytes.substr(0, end);
    if (raw) return text;
    std::string out;
    for (unsigned char c : text) {
        // '<' too, so that every line reads back as the bytes it shows.
        if (c == '<')
            out += "<60>";
        else
            zarn::util::AppendShownByte(out, c);
    }
    return out;
}

bool InputToData(const std::string& line, bool raw, std::string* data) {
    data->clear();
    for (size_t i = 0; i < line.size(); i++) {
        size_t length = 0;
        int byte = raw ? -1 : GroupAt(line, i, &length);
        if (byte >= 0) {
            data->push_back(char(byte));
            // The loop's own i++ makes the last step: for "<13>" length is 4, so i moves by 3
            // here.
            i += length - 1;
        } else {
            data->push_back(line[i]);
        }
    }
    data->push_back('\0');
    // The terminator counts, so 64999 bytes before it is the most.
    return data->size() <= 65000;
}
