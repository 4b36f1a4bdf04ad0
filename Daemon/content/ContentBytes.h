#pragma once
// The bytes a verdict judges: a written file, read by descriptor, or bytes a container decoded.
// The first few MiB are held in memory (every test looks at them); the rest of a file is read
// at an offset only when a format's structure points there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class ContentBytes {
public:
    // Bytes in memory, all there is of them, or the first of length bytes when decoding was cut
    // short (the rest cannot be read); they must outlive this object.
    static ContentBytes inMemory(std::span<const std::uint8_t> bytes, std::uint64_t length = 0);
    // A file of length bytes open at fd, whose first bytes are head.
    static ContentBytes ofFile(int fd, std::uint64_t length, std::span<const std::uint8_t> head);

    std::uint64_t length() const { return length_; }
    std::span<const std::uint8_t> head() const { return head_; }
    bool wholeInHead() const { return head_.size() == length_; }

    // Up to size bytes from offset, from the head where it holds them; the count read (short at
    // the end), or -1 when the file cannot be read there.
    std::int64_t read(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const;
    // The same into a vector, empty on failure.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t size) const;

private:
    ContentBytes(int fd, std::uint64_t length, std::span<const std::uint8_t> head) : fd_(fd), length_(length), head_(head) {}

    int fd_ = -1;
    std::uint64_t length_ = 0;
    std::span<const std::uint8_t> head_;
};
