#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it.
#include <string>

class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the directory (creating folders on the way) and returns its path.
    std::string write(const std::string& relativePath, const std::string& contents) const;

private:
    std::string path_;
};
