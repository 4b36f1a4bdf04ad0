#pragma once
// Fetching a small document over HTTP or HTTPS.
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The body of the document at url: redirects followed (at most five, and only to HTTP or
// HTTPS), the server's certificate verified, a minute at most. None when the transfer fails,
// the server answers with an error, the body is empty, or it grows beyond maximumSize.
std::optional<std::string> fetchDocument(const std::string& url, std::size_t maximumSize);

} // namespace platform
