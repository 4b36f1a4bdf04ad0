#pragma once
// Names from outside (program and file names) as the user and the log are shown them. A name
// may hold any bytes but a NUL; shown raw, a line break or an escape sequence in it would
// forge lines of the alert or the log, and bytes that are not UTF-8 make a notification
// server refuse the alert. Each byte that could do so is written as \xNN (two upper-case hex
// digits): control characters (C0, DEL, C1), the Unicode line and paragraph separators and
// the bidirectional controls (which reorder what follows on screen), every byte outside
// well-formed UTF-8, and the backslash itself. Every other character stands as it is, so the
// form is reversible: each backslash in it begins \xNN, and that is the byte.
#include <optional>
#include <string>
#include <string_view>

std::string visibleText(std::string_view name);

// The name a visibleText stands for; none when a backslash in it begins no \xNN.
std::optional<std::string> fromVisibleText(std::string_view shown);
