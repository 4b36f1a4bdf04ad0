// The readers of outside text behind the trust lists: the list files and the desktop entries
// the baseline is taken from.
#include "Daemon/AppInventory.h"
#include "Shared/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    stringArrayFrom(bytes);
    stringDictionaryFrom(bytes);
    if (const auto program = desktopEntryProgramName(bytes); program && program->empty()) {
        std::abort(); // a program name is never empty
    }
    return 0;
}
