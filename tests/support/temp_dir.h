// A fresh temporary directory, removed with its contents at the end; with
// Enter() it is also the working directory until the end.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void Enter();

private:
    std::string path_;
    std::string previous_cwd_;
};

// Whole-file helpers for fixtures and checks.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);  // empty when missing
bool PathExists(const std::string& path);
