#include "Daemon/CodeSigning.h"

#include "Daemon/AppReceipt.h"

#include <filesystem>

namespace {

// The validity check of a signature, answered by the package database.
std::int32_t validityStatus(const platform::PackageVerification& verification)
{
    switch (verification.check) {
    case platform::PackageCheck::verified:
        return signing_status::ok;
    case platform::PackageCheck::notListed:
        return signing_status::unsigned_;
    case platform::PackageCheck::modified:
        return signing_status::signatureFailed;
    case platform::PackageCheck::noDigest:
        return signing_status::signatureNotVerifiable;
    case platform::PackageCheck::unreadable:
        break;
    }
    return signing_status::staticCodeNotFound;
}

// A requirement check: the distribution's unchanged files satisfy both requirements, so it is
// the validity check itself.
std::int32_t requirementStatus(const std::string& path, const platform::PackageDatabase& database)
{
    return validityStatus(database.verify(path));
}

// A requirement status that the platform maker's anchor accepts: a sealed resource that is
// missing or changed does not make the code someone else's.
bool satisfiesPlatformAnchor(std::int32_t status)
{
    return status == signing_status::ok || status == signing_status::badResource;
}

} // namespace

SigningInfo extractSigningInfo(const std::string& path, const std::string& receiptRoots,
                               const platform::PackageDatabase& database)
{
    if (path.empty()) {
        SigningInfo info;
        info.signatureStatus = signing_status::noPath;
        return info;
    }
    if (const auto file = platform::ExecutableFile::atPath(path)) {
        return extractSigningInfo(*file, receiptRoots, database);
    }
    SigningInfo info;
    info.signatureStatus = validityStatus(platform::PackageVerification{});
    return info;
}

SigningInfo extractSigningInfo(const platform::ExecutableFile& file, const std::string& receiptRoots,
                               const platform::PackageDatabase& database)
{
    SigningInfo info;
    const std::string& path = file.path();
    const platform::PackageVerification verification = database.verify(file);
    info.signatureStatus = validityStatus(verification);
    if (info.signatureStatus != signing_status::ok) {
        return info;
    }
    info.signingIdentifier = verification.package;
    // The requirement check is the validity check, whose status is already known.
    info.signedByApple = satisfiesPlatformAnchor(info.signatureStatus);
    if (!*info.signedByApple) {
        info.fromAppStore = fromAppStore(path, receiptRoots, database);
    }
    // The distribution is the one authority of a package's chain; like a certificate without a
    // common name, a nameless one is left out.
    info.signingAuthorities.emplace();
    if (!database.distributionName().empty()) {
        info.signingAuthorities->push_back(database.distributionName());
    }
    return info;
}

bool isAppleBinary(const std::string& path, const platform::PackageDatabase& database)
{
    return satisfiesPlatformAnchor(requirementStatus(path, database));
}

bool isSignedDevID(const std::string& path, const platform::PackageDatabase& database)
{
    return requirementStatus(path, database) == signing_status::ok;
}

bool fromAppStore(const std::string& path, const std::string& receiptRoots, const platform::PackageDatabase& database)
{
    const auto bundle = findAppBundle(path);
    if (!bundle) {
        return false;
    }
    std::error_code error;
    if (!std::filesystem::exists(bundle->appStoreReceiptPath(), error) || !isSignedDevID(path, database)) {
        return false;
    }
    const auto receipt = AppReceipt::init(*bundle, receiptRoots);
    return receipt && verifyReceipt(*bundle, *receipt);
}

std::optional<platform::BundleReader> findAppBundle(const std::string& path)
{
    std::string candidate = path;
    for (;;) {
        if (auto bundle = platform::BundleReader::open(candidate)) {
            if (bundle->executablePath() == path) {
                return bundle;
            }
        }
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return std::nullopt;
        }
        candidate.resize(slash);
    }
}
