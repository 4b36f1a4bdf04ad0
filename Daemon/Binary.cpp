#include "Daemon/Binary.h"

#include "Daemon/CodeSigning.h"
#include "Daemon/DaemonGlobals.h"
#include "Daemon/Whitelist.h"
#include "Shared/Logging.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

BinaryPtr Binary::init(const std::string& path)
{
    auto binary = std::make_shared<Binary>();
    binary->path = path;
    binary->signingInfo = extractSigningInfo(path);
    if (binary->signingInfo.signatureStatus == signing_status::ok) {
        binary->isApple = binary->signingInfo.isSignedByApple();
        if (!binary->isApple) {
            binary->isAppStore = binary->signingInfo.isFromAppStore();
        }
    }
    binary->generateIdentifier();
    if (const auto lists = whitelist) {
        lists->classify(*binary);
    }
    return binary;
}

void Binary::generateIdentifier()
{
    const bool hasAuthorities = signingInfo.signingAuthorities && !signingInfo.signingAuthorities->empty();
    if (signingInfo.signatureStatus == signing_status::ok && hasAuthorities && signingInfo.signingIdentifier) {
        identifier = *signingInfo.signingIdentifier;
    } else {
        identifier = hashFile(path);
    }
}

std::string Binary::formatSigningInfo() const
{
    if (signingInfo.signatureStatus == signing_status::unsigned_) {
        return " unsigned";
    }
    if (signingInfo.signatureStatus != signing_status::ok) {
        return " has a signing issue";
    }
    if (signingInfo.isSignedByApple()) {
        return " validly signed by Apple";
    }
    if (signingInfo.isFromAppStore()) {
        return " validly signed from the App Store";
    }
    return " validly signed with a Apple Dev-ID || ad-hoc";
}

std::string Binary::description() const
{
    auto flag = [](const std::atomic<bool>& value) { return value ? "1" : "0"; };
    return "path=" + path + " (isApple: " + flag(isApple) + " / isAppStore: " + flag(isAppStore) +
           " / isBaseline: " + flag(isBaseline) + " / isApproved: " + flag(isApproved) +
           " / isWhiteListed: " + flag(isWhiteListed) + " / isGrayListed: " + flag(isGrayListed) +
           " / signing info:" + describeSigningInfo(signingInfo) + ")";
}

std::string describeSigningInfo(const SigningInfo& info)
{
    std::string text = "{signatureStatus = " + std::to_string(info.signatureStatus) + ";";
    if (info.signingIdentifier) {
        text += " signingIdentifier = \"" + *info.signingIdentifier + "\";";
    }
    if (info.signedByApple) {
        text += std::string(" signedByApple = ") + (*info.signedByApple ? "1" : "0") + ";";
    }
    if (info.fromAppStore) {
        text += std::string(" fromAppStore = ") + (*info.fromAppStore ? "1" : "0") + ";";
    }
    if (info.signingAuthorities) {
        text += " signingAuthorities = (";
        for (std::size_t i = 0; i < info.signingAuthorities->size(); ++i) {
            text += (i ? ", \"" : "\"") + (*info.signingAuthorities)[i] + "\"";
        }
        text += ");";
    }
    return text + "}";
}

std::string hashFile(const std::string& path)
{
    auto failed = [&] {
        logDirect("BRIGHTMOOR ERROR: couldn't load " + path + " to hash");
        return std::string();
    };
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed();
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // Streamed in pieces: an executable can be large, and only its digest is kept.
    unsigned char chunk[64 * 1024];
    while (ok) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(got)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return failed();
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}
