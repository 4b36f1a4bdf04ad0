/*
 * Maps a DigestAlgorithm to its OpenSSL method and returns the raw digest bytes, or nothing as
 * soon as a step fails. Files are fed chunk by chunk into one context, while bytes in memory go
 * through in a single call.
 */
#include "Platform/FileDigest.h"

#include "Platform/FileReading.h"
#include "Platform/OpenSslHandles.h"

#include <openssl/evp.h>

#include <cstdint>

namespace platform {

namespace {

const EVP_MD* digestOf(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::md5:
        return EVP_md5();
    case DigestAlgorithm::sha1:
        return EVP_sha1();
    // Shares the final return, which a value outside the enumerators would also reach.
    case DigestAlgorithm::sha256:
        break;
    }
    return EVP_sha256();
}

} // namespace

std::optional<std::vector<unsigned char>> digestOfFile(int fd, DigestAlgorithm algorithm)
{
    const OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digestOf(algorithm), nullptr) != 1) {
        return std::nullopt;
    }
    // On the heap: the callers run on worker threads, whose stacks may be small.
    std::vector<unsigned char> chunk(64 * 1024);
    for (std::uint64_t offset = 0;;) {
        const std::int64_t got = readFully(fd, offset, chunk.data(), chunk.size());
        // Must come before the casts below, which would turn a negative count into a huge size.
        if (got < 0) {
            return std::nullopt;
        }
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
        // A file of exactly 128 KiB takes three reads: two full, then one of 0 bytes that adds
        // nothing.
        if (static_cast<std::size_t>(got) < chunk.size()) {
            break; // the end of the file
        }
        offset += static_cast<std::uint64_t>(got);
    }
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return std::nullopt;
    }
    // Cuts the buffer to the length OpenSSL reported, such as 32 bytes for sha256.
    digest.resize(length);
    return digest;
}

std::optional<std::vector<unsigned char>> digestOfBytes(std::span<const std::uint8_t> bytes, DigestAlgorithm algorithm)
{
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // EVP_Digest manages its own context, so none is allocated here.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, digestOf(algorithm), nullptr) != 1) {
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

} // namespace platform
