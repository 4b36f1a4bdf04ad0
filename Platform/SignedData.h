#pragma once
// Signed-data containers (CMS, DER-encoded): the content, only when its signature holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The signed content of container, only when signer 0's certificate, found among those the
// container carries, chains to one of the roots in rootsFile (PEM; any purpose) and its
// signature over the content verifies. None otherwise, also when rootsFile cannot be read.
std::optional<std::vector<std::uint8_t>> verifiedSignedContent(std::span<const std::uint8_t> container,
                                                               const std::string& rootsFile);

} // namespace platform
