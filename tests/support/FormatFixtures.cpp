#include "tests/support/FormatFixtures.h"

#include "tests/support/RandomBytes.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <stdexcept>

std::string gzipOf(const std::string& data, int level)
{
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string archiveOf(const char* format, const char* filter, const std::vector<ArchiveEntry>& entries,
                      const char* passphrase, const char* options)
{
    struct archive* archive = archive_write_new();
    archive_write_set_format_by_name(archive, format);
    if (filter) {
        archive_write_add_filter_by_name(archive, filter);
    }
    if (passphrase) {
        archive_write_set_options(archive, "zip:encryption=zipcrypt");
        archive_write_set_passphrase(archive, passphrase);
    }
    if (options) {
        archive_write_set_options(archive, options);
    }
    std::size_t capacity = 1u << 20;
    for (const ArchiveEntry& e : entries) {
        capacity += e.contents.size() + e.contents.size() / 8 + 4096;
    }
    std::string buffer(capacity, '\0');
    size_t used = 0;
    archive_write_set_bytes_in_last_block(archive, 1);
    if (archive_write_open_memory(archive, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        const std::string why = archive_error_string(archive);
        archive_write_free(archive);
        throw std::runtime_error("cannot make the archive: " + why);
    }
    for (const ArchiveEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        archive_write_header(archive, entry);
        archive_write_data(archive, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(archive);
    archive_write_free(archive);
    buffer.resize(used);
    return buffer;
}

std::string variedText(std::size_t length, unsigned seed)
{
    const std::string noise = randomBytes(length, seed);
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) {
        const auto value = static_cast<unsigned char>(noise[i]);
        text[i] = value < 40 ? (value < 4 ? '\n' : ' ') : static_cast<char>('a' + value % 26);
    }
    return text;
}

namespace {

std::string bigEndian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

} // namespace

std::string pngChunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(crc);
}

std::string noisePng(int side, unsigned seed)
{
    const auto width = static_cast<std::size_t>(side);
    const std::string noise = randomBytes(width * width, seed);
    std::string rows;
    for (std::size_t row = 0; row < width; ++row) {
        rows += '\0' + noise.substr(row * width, width);
    }
    std::string compressed(compressBound(rows.size()), '\0');
    uLongf length = compressed.size();
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9);
    compressed.resize(length);
    const std::string header = bigEndian(static_cast<std::uint32_t>(side)) + bigEndian(static_cast<std::uint32_t>(side)) +
                               std::string("\x08\x00\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1A\n" + pngChunk("IHDR", header) + pngChunk("IDAT", compressed) + pngChunk("IEND", "");
}
