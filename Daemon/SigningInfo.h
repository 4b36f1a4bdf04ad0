#pragma once
// What a file's signature says: the signing-information dictionary. Absent keys are empty
// optionals; readers take a missing boolean as false and a missing array as empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SigningInfo {
    std::int32_t signatureStatus = 0;
    std::optional<std::string> signingIdentifier;
    std::optional<bool> signedByApple;
    std::optional<bool> fromAppStore;
    std::optional<std::vector<std::string>> signingAuthorities;

    bool isSignedByApple() const { return signedByApple.value_or(false); }
    bool isFromAppStore() const { return fromAppStore.value_or(false); }
};

// Status values shared with the signing provider.
namespace signing_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t unsigned_ = -67062;          // no signature at all
inline constexpr std::int32_t signatureFailed = -67061;    // contents differ from what was sealed
inline constexpr std::int32_t signatureNotVerifiable = -67060; // nothing was sealed to compare with
inline constexpr std::int32_t badResource = -67054;        // a sealed resource is missing or changed
inline constexpr std::int32_t staticCodeNotFound = -67068; // no file, or it cannot be read
inline constexpr std::int32_t noPath = -67069;             // no path given
} // namespace signing_status
