#pragma once
// Reading DER: one element at a time, each told by its identifier and where its contents lie.
#include <optional>

namespace platform {

// Tag numbers of the universal class.
inline constexpr int derInteger = 2;
inline constexpr int derOctetString = 4;
inline constexpr int derUtf8String = 12;
inline constexpr int derSequence = 16;
inline constexpr int derSet = 17;

struct DerElement {
    int tag = 0;
    bool universal = false; // of the universal class
    bool constructed = false;
    const unsigned char* contents = nullptr;
    long length = 0;

    bool is(int wantedTag, bool wantedConstructed) const
    {
        return universal && tag == wantedTag && constructed == wantedConstructed;
    }
};

// Reads the element at cursor and moves cursor past it; none when it is malformed, runs past
// end, or uses an indefinite length (which DER does not allow).
std::optional<DerElement> readDerElement(const unsigned char*& cursor, const unsigned char* end);

} // namespace platform
