#pragma once
// An application's App Store receipt: a CMS signed-data container whose content is a DER
// SET OF attributes, each a SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }.
// A receipt counts only when its signer chains to one of the receipt issuers' roots, kept in
// receiptRoots.pem in the daemon directory, whose path the caller gives; without that file no
// receipt verifies.
#include "Platform/BundleReader.h"
#include "Platform/HardwareAddress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using ReceiptBytes = std::vector<std::uint8_t>;

// The fields read from a receipt's attribute set.
struct ReceiptComponents {
    std::optional<std::string> bundleID;           // type 2, the text of the UTF8String
    std::optional<ReceiptBytes> bundleIDData;             // type 2, the value's raw bytes
    std::optional<std::string> applicationVersion; // type 3, the text of the UTF8String
    std::optional<ReceiptBytes> opaqueValue;              // type 4
    std::optional<ReceiptBytes> receiptHash;              // type 5, a SHA-1 digest

    bool empty() const
    {
        return !bundleID && !bundleIDData && !applicationVersion && !opaqueValue && !receiptHash;
    }
};

class AppReceipt {
public:
    // Loads, decodes (against the roots in the file receiptRoots) and parses the bundle's
    // receipt; none when any step fails or no field was read.
    static std::optional<AppReceipt> init(const platform::BundleReader& bundle, const std::string& receiptRoots);

    // The signed content of encodedData, only when signer 0 verifies and chains to one of the
    // roots in the file receiptRoots.
    std::optional<ReceiptBytes> decode(const std::string& receiptRoots) const;

    // The fields of decodedData; none when it is not a well-formed attribute set.
    std::optional<ReceiptComponents> parse() const;

    // This computer's identifier: en0's hardware address, read once per run.
    static const std::optional<ReceiptBytes>& getGUID();

    ReceiptBytes encodedData;
    ReceiptBytes decodedData;
    ReceiptComponents components;

    const std::optional<std::string>& bundleIdentifier() const { return components.bundleID; }
    const std::optional<ReceiptBytes>& bundleIdentifierData() const { return components.bundleIDData; }
    const std::optional<std::string>& appVersion() const { return components.applicationVersion; }
    const std::optional<ReceiptBytes>& opaqueValue() const { return components.opaqueValue; }
    const std::optional<ReceiptBytes>& receiptHash() const { return components.receiptHash; }
};

// True only when the receipt names this bundle and its version and was issued for this computer.
bool verifyReceipt(const platform::BundleReader& bundle, const AppReceipt& receipt);

// The same check against a given computer identifier.
bool verifyReceipt(const platform::BundleReader& bundle, const AppReceipt& receipt,
                   const std::optional<ReceiptBytes>& computerIdentifier);
