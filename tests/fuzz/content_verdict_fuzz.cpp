// Bytes of any shape through the content verdict: the format walkers, the decoders and the
// encodings must stay inside what they are given, stop within their budget, and always say why.
#include "Daemon/content/ContentVerdict.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const ContentVerdict verdict = judgeBytes(bytes, SizeFloor::none);
    if (verdict.reason.empty() || verdict.length != size) {
        std::abort();
    }
    return 0;
}
