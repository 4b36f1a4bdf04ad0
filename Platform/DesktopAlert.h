#pragma once
// A two-button question put before the desktop user: a freedesktop notification with two
// actions, sent on the user's session bus by a child process that runs as that user.
#include <string>
#include <string_view>

enum class AlertAnswer {
    defaultButton,
    alternateButton,
    notShown, // no such user, no session bus, no notification server, or one without actions
};

struct DesktopAlert {
    std::string header;  // the summary line, plain text
    std::string message; // the body; escaped, since servers may read it as markup
    std::string iconPath;
    std::string defaultButton;
    std::string alternateButton;

    // Shows the alert to userName and waits, without a time limit, for a button. A
    // notification dismissed without an answer is shown again. Blocks the calling thread only.
    AlertAnswer show(const std::string& userName) const;
};

// The action keys sent with the two button titles; "default" is also what a server invokes
// when the notification itself is clicked.
inline constexpr std::string_view defaultActionKey = "default";
inline constexpr std::string_view alternateActionKey = "alternate";

// Text with &, < and > written as entities.
std::string escapeMarkup(std::string_view text);
