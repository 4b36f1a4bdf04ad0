#include "Daemon/Binary.h"

#include "Daemon/CodeSigning.h"
#include "Platform/FileDigest.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <cstdio>
#include <memory>

namespace {

// Classification and the identifier follow the signing information, whichever way the file came.
BinaryPtr completeRecord(BinaryPtr binary, const platform::ExecutableFile* file, BinaryClassifier* trustLists)
{
    if (binary->signingInfo.signatureStatus == signing_status::ok) {
        binary->isApple = binary->signingInfo.isSignedByApple();
        if (!binary->isApple) {
            binary->isAppStore = binary->signingInfo.isFromAppStore();
        }
    }
    binary->generateIdentifier(file);
    if (trustLists) {
        trustLists->classify(*binary);
    }
    return binary;
}

// The roots lie beside the trust lists; a record made without them trusts no receipt.
std::string receiptRootsOf(const BinaryClassifier* trustLists)
{
    return trustLists ? trustLists->receiptRoots() : std::string();
}

void logHashFailure(const std::string& path)
{
    logDirect("BRIGHTMOOR ERROR: couldn't load " + visibleText(path) + " to hash");
}

// The record of an opened file, under the path it is known by.
BinaryPtr recordOf(std::string path, const platform::ExecutableFile& file, BinaryClassifier* trustLists)
{
    auto binary = std::make_shared<Binary>();
    binary->path = std::move(path);
    binary->fileIdentity = file.identity();
    binary->signingInfo = extractSigningInfo(file, receiptRootsOf(trustLists));
    return completeRecord(std::move(binary), &file, trustLists);
}

} // namespace

BinaryPtr Binary::init(const platform::ExecutableFile& file, BinaryClassifier* trustLists)
{
    return recordOf(file.path(), file, trustLists);
}

BinaryPtr Binary::init(const std::string& path, BinaryClassifier* trustLists)
{
    std::string failure;
    const auto file = path.empty() ? std::nullopt : platform::ExecutableFile::atPath(path, &failure);
    if (!file) {
        if (!path.empty()) {
            logMsg(LOG_ERR, "failed to inspect " + path + " (" + failure + ")");
        }
        logHashFailure(path);
        return unreadable(path, trustLists);
    }
    return recordOf(path, *file, trustLists);
}

BinaryPtr Binary::unreadable(const std::string& path, BinaryClassifier* trustLists)
{
    auto binary = std::make_shared<Binary>();
    binary->path = path;
    binary->signingInfo.signatureStatus = path.empty() ? signing_status::noPath : signing_status::staticCodeNotFound;
    return completeRecord(std::move(binary), nullptr, trustLists);
}

void Binary::generateIdentifier(const platform::ExecutableFile* file)
{
    const bool hasAuthorities = signingInfo.signingAuthorities && !signingInfo.signingAuthorities->empty();
    if (signingInfo.signatureStatus == signing_status::ok && hasAuthorities && signingInfo.signingIdentifier) {
        identifier = *signingInfo.signingIdentifier;
    } else if (file) {
        identifier = hashFile(*file);
    } else {
        // No file to load: a process that ended before its executable could be opened is a
        // routine race, counted where it was met.
        identifier.clear();
    }
}

std::string Binary::formatSigningInfo() const
{
    // Tested before the general case, which would otherwise report an unsigned file as having a
    // signing issue.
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
    // The flags are read one after another, so the text is not a single snapshot if another thread
    // changes them meanwhile.
    auto flag = [](const std::atomic<bool>& value) { return value ? "1" : "0"; };
    return "path=" + path + " (isApple: " + flag(isApple) + " / isAppStore: " + flag(isAppStore) +
           " / isBaseline: " + flag(isBaseline) + " / isApproved: " + flag(isApproved) +
           " / isWhiteListed: " + flag(isWhiteListed) + " / isGrayListed: " + flag(isGrayListed) +
           " / signing info:" + describeSigningInfo(signingInfo) + ")";
}

std::string describeSigningInfo(const SigningInfo& info)
{
    // An optional field without a value is left out, so "signedByApple = 0" means a known no, and
    // a missing key means no answer was recorded. Two authorities X and Y appear as
    // signingAuthorities = ("X", "Y");.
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

std::string hashFile(const platform::ExecutableFile& file)
{
    // Hashes through the open descriptor, so the digest belongs to the file that was opened even
    // if its path has since been given to another.
    const auto digest = platform::digestOfFile(file.fd(), platform::DigestAlgorithm::sha256);
    if (!digest) {
        logHashFailure(file.path());
        return std::string();
    }
    std::string hex;
    for (const unsigned char byte : *digest) {
        // Room for two digits and the terminating null. The padding keeps the leading zero, so
        // byte 10 becomes "0A" and a SHA-256 digest always gives 64 characters.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return hex;
}

std::string hashFile(const std::string& path)
{
    // Opens the file just for this hash; an empty result means it could not be opened or read.
    const auto file = platform::ExecutableFile::atPath(path);
    if (!file) {
        logHashFailure(path);
        return std::string();
    }
    return hashFile(*file);
}
