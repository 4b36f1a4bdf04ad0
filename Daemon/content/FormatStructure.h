#pragma once
// Images, audio, video, documents and indexes recognised by walking their structure (chunks and their
// checksums, segments, boxes, elements, pages, frames, objects) rather than by a few bytes of
// signature: a copied header in front of other bytes accounts for nothing beyond itself.
#include "Daemon/content/ContentBytes.h"

#include <cstdint>
#include <optional>
#include <string_view>

struct FormatStructure {
    std::string_view format;
    // How many bytes from the start the structure accounts for, consistently.
    std::uint64_t accounted = 0;
    // True when it accounts for every byte it was walked over (the whole file, or as far as a
    // bounded walk goes); false when the walk met bytes that are not that format.
    bool complete = false;
    // Complete, its last record cut short by the end of the bytes (a file still being written,
    // a download cut, a member decoded in part).
    bool cutShort = false;
};

// None when the bytes do not begin like any of the formats known here.
std::optional<FormatStructure> walkFormatStructure(const ContentBytes& bytes);
