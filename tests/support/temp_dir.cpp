/*
 * Makes a uniquely named directory, can enter it, and deletes it on destruction, with small
 * helpers that write, read and probe files.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zarn-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so templ then holds the real name.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    if (!previous_cwd_.empty()) {
        if (chdir(previous_cwd_.c_str()) != 0) {
        }
    }
    // With an error_code remove_all reports failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Enter() {
    // Saved once, so a second Enter does not record the temporary directory as the one to return
    // to.
    if (previous_cwd_.empty()) previous_cwd_ = std::filesystem::current_path().string();
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool PathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}
