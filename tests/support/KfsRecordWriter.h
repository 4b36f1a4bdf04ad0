#pragma once
// Builds recorded kernel file-event streams, byte for byte, for tests and benchmarks.
#include <cstdint>
#include <string>
#include <vector>

class KfsRecordWriter {
public:
    // Whole records as the kernel writes them: the path, then device, inode and mode; a
    // rename carries its destination (with its own device and inode) after the source's.
    KfsRecordWriter& change(int32_t pid, const std::string& path);
    KfsRecordWriter& rename(int32_t pid, const std::string& from, const std::string& to);
    KfsRecordWriter& dropped();

    // Lower-level pieces for unusual records.
    KfsRecordWriter& head(uint16_t type, int32_t pid);
    KfsRecordWriter& argument(uint16_t type, const std::string& value);
    KfsRecordWriter& stringArgument(const std::string& text); // NUL added and counted
    KfsRecordWriter& done();

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void u16(uint16_t value);
    void u32(uint32_t value);
    std::vector<uint8_t> bytes_;
};
