#pragma once
// Formats whose own header says that what follows is encrypted: these are encrypted at any
// size, whatever their statistics.
#include "Daemon/content/ContentBytes.h"

#include <optional>
#include <string_view>

// The name of the encrypted format the bytes begin with, or none.
std::optional<std::string_view> encryptedFormatOf(const ContentBytes& bytes);
