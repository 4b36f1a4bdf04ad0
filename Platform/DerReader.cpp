/*
 * Decodes one DER header through OpenSSL and steps over the element; the assertion ties the
 * header's tag numbers to OpenSSL's.
 */
#include "Platform/DerReader.h"

#include "Platform/OpenSslHandles.h"

#include <openssl/asn1.h>

namespace platform {

static_assert(derInteger == V_ASN1_INTEGER && derOctetString == V_ASN1_OCTET_STRING &&
              derUtf8String == V_ASN1_UTF8STRING && derSequence == V_ASN1_SEQUENCE && derSet == V_ASN1_SET);

std::optional<DerElement> readDerElement(const unsigned char*& cursor, const unsigned char* end)
{
    const ErrorQueueCleaner cleaner;
    if (cursor >= end) {
        return std::nullopt;
    }
    DerElement element;
    int tagClass = 0;
    const unsigned char* contents = cursor;
    const int info = ASN1_get_object(&contents, &element.length, &element.tag, &tagClass, end - cursor);
    // 0x80 marks a failed parse and 0x01 an indefinite length; either way cursor stays put.
    if ((info & 0x80) != 0 || (info & 0x01) != 0) {
        return std::nullopt;
    }
    element.universal = tagClass == V_ASN1_UNIVERSAL;
    element.constructed = (info & V_ASN1_CONSTRUCTED) != 0;
    element.contents = contents;
    // For 04 02 AA BB, contents starts at AA and cursor moves four bytes.
    cursor = contents + element.length;
    return element;
}

} // namespace platform
