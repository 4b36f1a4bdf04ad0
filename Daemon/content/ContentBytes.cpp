#include "Daemon/content/ContentBytes.h"

#include "Platform/FileReading.h"

#include <algorithm>
#include <cstring>

ContentBytes ContentBytes::inMemory(std::span<const std::uint8_t> bytes, std::uint64_t length)
{
    return ContentBytes(-1, std::max<std::uint64_t>(length, bytes.size()), bytes);
}

ContentBytes ContentBytes::ofFile(int fd, std::uint64_t length, std::span<const std::uint8_t> head)
{
    return ContentBytes(fd, std::max<std::uint64_t>(length, head.size()), head);
}

std::int64_t ContentBytes::read(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const
{
    if (offset >= length_) {
        return 0;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - offset));
    if (size == 0) { // an empty read may come with no buffer at all
        return 0;
    }
    if (offset + size <= head_.size()) {
        std::memcpy(buffer, head_.data() + offset, size);
        return static_cast<std::int64_t>(size);
    }
    if (fd_ < 0) {
        return -1;
    }
    return platform::readFully(fd_, offset, buffer, size);
}

std::vector<std::uint8_t> ContentBytes::read(std::uint64_t offset, std::size_t size) const
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, offset < length_ ? length_ - offset : 0)));
    const std::int64_t got = read(offset, bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}
