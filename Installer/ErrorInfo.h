#pragma once
// What the error window is asked to show.
#include <optional>
#include <string>

struct ErrorInfo {
    std::string errorMsg;
    std::string errorSubMsg;
    std::optional<std::string> errorURL; // a help page for this error
    bool shouldExit = false;             // closing the window ends the application
};
