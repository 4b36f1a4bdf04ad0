/*
 * Loads a bundle's receipt, extracts its signed content, reads the known attributes from it and
 * checks them against a bundle and a computer. AppReceipt::init runs the steps in a fixed order,
 * each working on the member that the one before it filled, and gives up at the first failure.
 * verifyReceipt then compares identifier and version, and recomputes the hash that ties the
 * receipt to the computer.
 */
#include "Daemon/AppReceipt.h"

#include "Platform/DerReader.h"
#include "Platform/FileDigest.h"
#include "Platform/SignedData.h"
#include "Shared/FileContents.h"
#include "Shared/Utf8.h"

#include <algorithm>

namespace {

// Receipts are a few kilobytes; a file far beyond that is not one and is not read into memory.
constexpr std::size_t largestReceipt = 8 * 1024 * 1024;

// Receipt attribute types.
constexpr std::uint32_t bundleIdentifierType = 2;
constexpr std::uint32_t applicationVersionType = 3;
constexpr std::uint32_t opaqueValueType = 4;
constexpr std::uint32_t receiptHashType = 5;

// A receipt's hash is a SHA-1 digest.
constexpr std::size_t sha1Length = 20;

using platform::DerElement;
using platform::readDerElement;

// The text of a value that holds exactly one UTF8String of valid UTF-8.
std::optional<std::string> utf8StringValue(const DerElement& value)
{
    const unsigned char* cursor = value.contents;
    const unsigned char* end = value.contents + value.length;
    const auto string = readDerElement(cursor, end);
    // Reading an element moves cursor past it, so a cursor short of the end means extra bytes
    // follow the string, and the value is refused.
    if (!string || !string->is(platform::derUtf8String, false) || cursor != end) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(string->contents),
                                static_cast<std::size_t>(string->length));
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

ReceiptBytes bytesOf(const DerElement& element)
{
    // Copies the contents without the element's own tag and length. The copy matters because an
    // element only points into the decoded buffer.
    return ReceiptBytes(element.contents, element.contents + element.length);
}

std::optional<ReceiptBytes> readReceiptFile(const std::string& path)
{
    const auto data = readWholeFile(path, largestReceipt);
    if (!data) {
        return std::nullopt;
    }
    return ReceiptBytes(data->begin(), data->end());
}

} // namespace

std::optional<AppReceipt> AppReceipt::init(const platform::BundleReader& bundle, const std::string& receiptRoots)
{
    auto encoded = readReceiptFile(bundle.appStoreReceiptPath());
    if (!encoded) {
        return std::nullopt;
    }
    AppReceipt receipt;
    // decode reads encodedData and parse reads decodedData, so each result must be stored before
    // the next step runs.
    receipt.encodedData = std::move(*encoded);
    auto decoded = receipt.decode(receiptRoots);
    if (!decoded) {
        return std::nullopt;
    }
    receipt.decodedData = std::move(*decoded);
    auto parsed = receipt.parse();
    // A well-formed set with only unknown attribute types counts as no receipt. One with just some
    // of the known fields is returned, and verifyReceipt refuses it if the identifier, version or
    // hash is absent.
    if (!parsed || parsed->empty()) {
        return std::nullopt;
    }
    receipt.components = std::move(*parsed);
    return receipt;
}

std::optional<ReceiptBytes> AppReceipt::decode(const std::string& receiptRoots) const
{
    return platform::verifiedSignedContent(encodedData, receiptRoots);
}

std::optional<ReceiptComponents> AppReceipt::parse() const
{
    const unsigned char* cursor = decodedData.data();
    const unsigned char* end = cursor + decodedData.size();
    const auto set = readDerElement(cursor, end);
    // The content must be one SET and nothing after it.
    if (!set || !set->is(platform::derSet, true) || cursor != end) {
        return std::nullopt;
    }
    ReceiptComponents found;
    const unsigned char* attributes = set->contents;
    const unsigned char* attributesEnd = set->contents + set->length;
    while (attributes < attributesEnd) {
        const auto attribute = readDerElement(attributes, attributesEnd);
        if (!attribute || !attribute->is(platform::derSequence, true)) {
            // One malformed attribute rejects the whole receipt, including fields already read.
            return std::nullopt;
        }
        const unsigned char* field = attribute->contents;
        const unsigned char* fieldsEnd = attribute->contents + attribute->length;
        const auto type = readDerElement(field, fieldsEnd);
        const auto version = readDerElement(field, fieldsEnd);
        const auto value = readDerElement(field, fieldsEnd);
        // Each attribute must hold exactly three fields of these types; the final comparison
        // refuses a fourth. The version is checked for its type, but its number is not used.
        if (!type || !type->is(platform::derInteger, false) || !version || !version->is(platform::derInteger, false) || !value ||
            !value->is(platform::derOctetString, false) || field != fieldsEnd) {
            return std::nullopt;
        }
        // An INTEGER without content bytes has no number to match, so the attribute is passed over
        // rather than rejected.
        if (type->length == 0) {
            continue;
        }
        // The type's content bytes, big-endian, into 32 bits: earlier bytes of a longer
        // number shift out.
        std::uint32_t typeNumber = 0;
        // For the bytes 01 02 the number goes from 0 to 1 to 1 * 256 + 2 = 258, which matches no
        // known type and is ignored below.
        for (long i = 0; i < type->length; ++i) {
            typeNumber = typeNumber << 8 | type->contents[i];
        }
        switch (typeNumber) {
        case bundleIdentifierType:
            // An attribute that occurs twice overwrites the earlier one. The text can be none
            // while the raw bytes are kept, if the value is not a proper UTF8String.
            found.bundleID = utf8StringValue(*value);
            // The raw bytes still include the inner string's tag and length: for "com.a" they are
            // 0C 05 followed by the five letters. The hash is computed over this form, not over
            // the text.
            found.bundleIDData = bytesOf(*value);
            break;
        case applicationVersionType:
            found.applicationVersion = utf8StringValue(*value);
            break;
        case opaqueValueType:
            found.opaqueValue = bytesOf(*value);
            break;
        case receiptHashType:
            found.receiptHash = bytesOf(*value);
            break;
        default:
            break;
        }
    }
    return found;
}

const std::optional<ReceiptBytes>& AppReceipt::getGUID()
{
    return platform::primaryHardwareAddress();
}

bool verifyReceipt(const platform::BundleReader& bundle, const AppReceipt& receipt)
{
    return verifyReceipt(bundle, receipt, AppReceipt::getGUID());
}

bool verifyReceipt(const platform::BundleReader& bundle, const AppReceipt& receipt,
                   const std::optional<ReceiptBytes>& computerIdentifier)
{
    if (!computerIdentifier) {
        return false;
    }
    // The digest input is the computer identifier, then the opaque value, then the raw bundle
    // identifier bytes. The order is part of the hash, so changing it makes genuine receipts fail.
    ReceiptBytes digested = *computerIdentifier;
    for (const auto* part : {&receipt.opaqueValue(), &receipt.bundleIdentifierData()}) {
        if (*part) {
            digested.insert(digested.end(), (*part)->begin(), (*part)->end());
        }
    }
    const auto bundleIdentifier = bundle.bundleIdentifier();
    // An absent value on either side fails the check, so two missing identifiers do not count as
    // equal. The version below is treated the same way.
    if (!receipt.bundleIdentifier() || !bundleIdentifier || *receipt.bundleIdentifier() != *bundleIdentifier) {
        return false;
    }
    const auto version = bundle.shortVersionString();
    if (!receipt.appVersion() || !version || *receipt.appVersion() != *version) {
        return false;
    }
    const auto& hash = receipt.receiptHash();
    // std::equal below takes no end for the second range, so a shorter hash would be read past its
    // end. Of a longer one only the first 20 bytes are compared.
    if (!hash || hash->size() < sha1Length) {
        return false;
    }
    const auto digest = platform::digestOfBytes(digested, platform::DigestAlgorithm::sha1);
    return digest && digest->size() == sha1Length && std::equal(digest->begin(), digest->end(), hash->begin());
}
