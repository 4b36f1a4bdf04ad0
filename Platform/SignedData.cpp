/*
 * Decodes a signed container and returns a copy of its content once the signer's certificate and
 * then its signature have passed. The signer is matched to a certificate first, because both later
 * checks need it: the chain starts from it and the signature is verified with its key. The signer,
 * the content and that certificate are borrowed from the decoded container and its certificate
 * stack, so both owners live until the copy is made.
 */
#include "Platform/SignedData.h"

#include "Platform/OpenSslHandles.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace platform {

namespace {

// The stack comes from a get1 call, which adds a reference to each certificate, so the elements
// are released along with the stack.
void freeCertificates(STACK_OF(X509) * certificates)
{
    sk_X509_pop_free(certificates, X509_free);
}

OpenSslPtr<X509_STORE, X509_STORE_free> loadRoots(const std::string& rootsFile)
{
    OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), rootsFile.c_str()) != 1) {
        return nullptr;
    }
    return store;
}

// The result is borrowed from the stack and must not be freed.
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
    // No purpose is set: any certificate that chains to a root may sign.
    OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    return context && X509_STORE_CTX_init(context.get(), roots, certificate, untrusted) == 1 &&
           X509_verify_cert(context.get()) == 1;
}

bool signatureIsValid(CMS_ContentInfo* cms, CMS_SignerInfo* signer)
{
    // With signed attributes, the signature covers them and they hold the content's digest: it is
    // verified here and the digest is compared below. Without them the count is -1, and the last
    // call verifies the signature over the content itself.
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

} // namespace

std::optional<std::vector<std::uint8_t>> verifiedSignedContent(std::span<const std::uint8_t> container,
                                                               const std::string& rootsFile)
{
    const ErrorQueueCleaner cleaner;
    if (container.empty()) {
        return std::nullopt;
    }
    const unsigned char* cursor = container.data();
    OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(container.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return std::nullopt;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    // A null content means a detached signature, which leaves nothing to return.
    if (!signers || sk_CMS_SignerInfo_num(signers) == 0 || !content || !*content) {
        return std::nullopt;
    }
    // Only signer 0 counts, checked with the certificates the container carries.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    OpenSslPtr<STACK_OF(X509), freeCertificates> certificates(CMS_get1_certs(cms.get()));
    X509* certificate = certificates ? signerCertificate(signer, certificates.get()) : nullptr;
    // Null also when no certificate matched, so the test below covers both cases.
    const auto roots = certificate ? loadRoots(rootsFile) : nullptr;
    if (!roots || !chainsToRoot(certificate, certificates.get(), roots.get())) {
        return std::nullopt;
    }
    // Verification takes its key from the certificate set here, so this comes first.
    CMS_SignerInfo_set1_signer_cert(signer, certificate);
    if (!signatureIsValid(cms.get(), signer)) {
        return std::nullopt;
    }
    const unsigned char* bytes = ASN1_STRING_get0_data(*content);
    return std::vector<std::uint8_t>(bytes, bytes + ASN1_STRING_length(*content));
}

} // namespace platform
