#include "Daemon/AppReceipt.h"

#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Utf8.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

namespace {

// Receipts are a few kilobytes; a file far beyond that is not one and is not read into memory.
constexpr std::size_t largestReceipt = 8 * 1024 * 1024;

// Receipt attribute types.
constexpr std::uint32_t bundleIdentifierType = 2;
constexpr std::uint32_t applicationVersionType = 3;
constexpr std::uint32_t opaqueValueType = 4;
constexpr std::uint32_t receiptHashType = 5;

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

void freeCertificates(STACK_OF(X509) * certificates)
{
    sk_X509_pop_free(certificates, X509_free);
}

// OpenSSL keeps its error queue per thread; a failed check must not leave entries behind for
// the next user of the library on this thread.
struct ErrorQueueCleaner {
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

OpenSslPtr<X509_STORE, X509_STORE_free> loadReceiptRoots()
{
    OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    const std::string roots = layout::daemonFile(layout::receiptRootsName);
    if (!store || X509_STORE_load_file(store.get(), roots.c_str()) != 1) {
        return nullptr;
    }
    return store;
}

X509* signerCertificate(CMS_SignerInfo* signer, STACK_OF(X509) * certificates)
{
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* candidate = sk_X509_value(certificates, i);
        if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

bool chainsToRoot(X509* certificate, STACK_OF(X509) * untrusted, X509_STORE* roots)
{
    // No purpose is set: any certificate that chains to a receipt root may sign.
    OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    return context && X509_STORE_CTX_init(context.get(), roots, certificate, untrusted) == 1 &&
           X509_verify_cert(context.get()) == 1;
}

bool signatureIsValid(CMS_ContentInfo* cms, CMS_SignerInfo* signer)
{
    if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) != 1) {
        return false;
    }
    // Reading the content through the digest chain computes what the signature covers.
    OpenSslPtr<BIO, BIO_free_all> content(CMS_dataInit(cms, nullptr));
    if (!content) {
        return false;
    }
    char buffer[4096];
    while (BIO_read(content.get(), buffer, sizeof buffer) > 0) {
    }
    return CMS_SignerInfo_verify_content(signer, content.get()) == 1;
}

// One DER element: its identifier and where its contents lie.
struct Element {
    int tag = 0;
    int tagClass = 0;
    bool constructed = false;
    const unsigned char* contents = nullptr;
    long length = 0;

    bool is(int wantedTag, bool wantedConstructed) const
    {
        return tagClass == V_ASN1_UNIVERSAL && tag == wantedTag && constructed == wantedConstructed;
    }
};

// Reads the element at cursor and moves cursor past it; none when it is malformed, runs past
// end, or uses an indefinite length (which DER does not allow).
std::optional<Element> readElement(const unsigned char*& cursor, const unsigned char* end)
{
    if (cursor >= end) {
        return std::nullopt;
    }
    Element element;
    const unsigned char* contents = cursor;
    const int info = ASN1_get_object(&contents, &element.length, &element.tag, &element.tagClass, end - cursor);
    if ((info & 0x80) != 0 || (info & 0x01) != 0) {
        return std::nullopt;
    }
    element.constructed = (info & V_ASN1_CONSTRUCTED) != 0;
    element.contents = contents;
    cursor = contents + element.length;
    return element;
}

// The text of a value that holds exactly one UTF8String of valid UTF-8.
std::optional<std::string> utf8StringValue(const Element& value)
{
    const unsigned char* cursor = value.contents;
    const unsigned char* end = value.contents + value.length;
    const auto string = readElement(cursor, end);
    if (!string || !string->is(V_ASN1_UTF8STRING, false) || cursor != end) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(string->contents),
                                static_cast<std::size_t>(string->length));
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

ReceiptBytes bytesOf(const Element& element)
{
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

std::optional<AppReceipt> AppReceipt::init(const platform::BundleReader& bundle)
{
    auto encoded = readReceiptFile(bundle.appStoreReceiptPath());
    if (!encoded) {
        return std::nullopt;
    }
    AppReceipt receipt;
    receipt.encodedData = std::move(*encoded);
    auto decoded = receipt.decode();
    if (!decoded) {
        return std::nullopt;
    }
    receipt.decodedData = std::move(*decoded);
    auto parsed = receipt.parse();
    if (!parsed || parsed->empty()) {
        return std::nullopt;
    }
    receipt.components = std::move(*parsed);
    return receipt;
}

std::optional<ReceiptBytes> AppReceipt::decode() const
{
    const ErrorQueueCleaner cleaner;
    if (encodedData.empty()) {
        return std::nullopt;
    }
    const unsigned char* cursor = encodedData.data();
    OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(encodedData.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return std::nullopt;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) == 0 || !content || !*content) {
        return std::nullopt;
    }
    // Only signer 0 counts, checked with the certificates the container carries.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    OpenSslPtr<STACK_OF(X509), freeCertificates> certificates(CMS_get1_certs(cms.get()));
    X509* certificate = certificates ? signerCertificate(signer, certificates.get()) : nullptr;
    const auto roots = certificate ? loadReceiptRoots() : nullptr;
    if (!roots || !chainsToRoot(certificate, certificates.get(), roots.get())) {
        return std::nullopt;
    }
    CMS_SignerInfo_set1_signer_cert(signer, certificate);
    if (!signatureIsValid(cms.get(), signer)) {
        return std::nullopt;
    }
    const unsigned char* bytes = ASN1_STRING_get0_data(*content);
    return ReceiptBytes(bytes, bytes + ASN1_STRING_length(*content));
}

std::optional<ReceiptComponents> AppReceipt::parse() const
{
    const ErrorQueueCleaner cleaner;
    const unsigned char* cursor = decodedData.data();
    const unsigned char* end = cursor + decodedData.size();
    const auto set = readElement(cursor, end);
    if (!set || !set->is(V_ASN1_SET, true) || cursor != end) {
        return std::nullopt;
    }
    ReceiptComponents found;
    const unsigned char* attributes = set->contents;
    const unsigned char* attributesEnd = set->contents + set->length;
    while (attributes < attributesEnd) {
        const auto attribute = readElement(attributes, attributesEnd);
        if (!attribute || !attribute->is(V_ASN1_SEQUENCE, true)) {
            return std::nullopt;
        }
        const unsigned char* field = attribute->contents;
        const unsigned char* fieldsEnd = attribute->contents + attribute->length;
        const auto type = readElement(field, fieldsEnd);
        const auto version = readElement(field, fieldsEnd);
        const auto value = readElement(field, fieldsEnd);
        if (!type || !type->is(V_ASN1_INTEGER, false) || !version || !version->is(V_ASN1_INTEGER, false) || !value ||
            !value->is(V_ASN1_OCTET_STRING, false) || field != fieldsEnd) {
            return std::nullopt;
        }
        if (type->length == 0) {
            continue;
        }
        // The type's content bytes, big-endian, into 32 bits: earlier bytes of a longer
        // number shift out.
        std::uint32_t typeNumber = 0;
        for (long i = 0; i < type->length; ++i) {
            typeNumber = typeNumber << 8 | type->contents[i];
        }
        switch (typeNumber) {
        case bundleIdentifierType:
            found.bundleID = utf8StringValue(*value);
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
    ReceiptBytes digested = *computerIdentifier;
    for (const auto* part : {&receipt.opaqueValue(), &receipt.bundleIdentifierData()}) {
        if (*part) {
            digested.insert(digested.end(), (*part)->begin(), (*part)->end());
        }
    }
    const auto bundleIdentifier = bundle.bundleIdentifier();
    if (!receipt.bundleIdentifier() || !bundleIdentifier || *receipt.bundleIdentifier() != *bundleIdentifier) {
        return false;
    }
    const auto version = bundle.shortVersionString();
    if (!receipt.appVersion() || !version || *receipt.appVersion() != *version) {
        return false;
    }
    const auto& hash = receipt.receiptHash();
    if (!hash || hash->size() < SHA_DIGEST_LENGTH) {
        return false;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    return EVP_Digest(digested.data(), digested.size(), digest, &length, EVP_sha1(), nullptr) == 1 &&
           length == SHA_DIGEST_LENGTH && std::equal(digest, digest + SHA_DIGEST_LENGTH, hash->begin());
}
