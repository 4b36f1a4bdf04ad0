#pragma once
// Web pages from the installer. It runs as root, so a page is opened as the user who asked
// for elevation (pkexec says who: PKEXEC_UID), never as root.
#include <string>

// True when the page was handed to that user's opener; false (logged) when no such user is known.
bool openInBrowser(const std::string& url);
