// encrypt_in_form: rewrites one file in place the way an encryptor that wants to pass for
// something else does, with ciphertext (random bytes, which AES output cannot be told from).
//
//   encrypt_in_form FORM FILE
//
// FORM: partial (the first 4 KiB replaced), striped (1 KiB in every 8 KiB), first16of64 (the
// first 16 KiB of every 64 KiB), base64 and hex (the whole file's ciphertext written as text),
// png-header and jpeg-header (ciphertext behind a copied image signature).
// Exit status 0 when the file was rewritten, 1 when it could not be, 2 for a usage error.
#include "Shared/FileContents.h"
#include "tests/support/RandomBytes.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace {

std::uint64_t seedOf(const std::string& path)
{
    return std::hash<std::string>{}(path) ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string base64(const std::string& bytes)
{
    static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        group |= i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) << 8 : 0;
        group |= i + 2 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 2]) : 0;
        out += symbols[group >> 18];
        out += symbols[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? symbols[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? symbols[group & 63] : '=';
        if (out.size() % 77 == 76) {
            out += '\n';
        }
    }
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<std::uint8_t>(c) >> 4];
        out += digits[static_cast<std::uint8_t>(c) & 15];
    }
    return out;
}

// Replaces length bytes in every stride from the start with ciphertext.
std::string withCiphertextIn(std::string plain, std::size_t length, std::size_t stride, std::uint64_t seed)
{
    for (std::size_t offset = 0; offset < plain.size(); offset += stride) {
        const std::size_t n = std::min(length, plain.size() - offset);
        plain.replace(offset, n, randomBytes(n, seed + offset));
    }
    return plain;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: encrypt_in_form FORM FILE\n");
        return 2;
    }
    const std::string form = argv[1];
    const std::string path = argv[2];
    const std::optional<std::string> plain = readWholeFile(path);
    if (!plain) {
        std::fprintf(stderr, "encrypt_in_form: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::uint64_t seed = seedOf(path);
    const std::string cipher = randomBytes(plain->size(), seed);
    std::string written;
    if (form == "partial") {
        written = withCiphertextIn(*plain, 4096, plain->size() + 1, seed);
    } else if (form == "striped") {
        written = withCiphertextIn(*plain, 1024, 8192, seed);
    } else if (form == "first16of64") {
        written = withCiphertextIn(*plain, 16384, 65536, seed);
    } else if (form == "base64") {
        written = base64(cipher);
    } else if (form == "hex") {
        written = hex(cipher);
    } else if (form == "png-header") {
        written = "\x89PNG\r\n\x1A\n" + cipher;
    } else if (form == "jpeg-header") {
        written = "\xFF\xD8\xFF\xE0" + cipher;
    } else {
        std::fprintf(stderr, "encrypt_in_form: unknown form '%s'\n", form.c_str());
        return 2;
    }
    // In place, as an encryptor that keeps the name does: one close after writing.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool wrote = fd >= 0 && writeAll(fd, written);
    if (fd >= 0) {
        close(fd);
    }
    if (!wrote) {
        std::fprintf(stderr, "encrypt_in_form: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
