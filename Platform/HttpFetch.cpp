/*
 * Downloads a document into memory with libcurl, through a handle made and freed within each call.
 * The transfer hands its data piece by piece to a callback, which gathers it in a structure on the
 * caller's stack and stops once a size limit would be passed. Only a completed, non-empty transfer
 * yields a body.
 */
#include "Platform/HttpFetch.h"

#include <curl/curl.h>

namespace platform {

namespace {

struct Collected {
    std::string body;
    std::size_t maximumSize = 0;
};

size_t collect(char* data, size_t size, size_t count, void* userdata)
{
    auto& collected = *static_cast<Collected*>(userdata);
    const size_t length = size * count;
    // Checked before appending, so the body stays within the limit: with a maximum of 1000 and 900
    // held, a piece of 101 bytes is refused whole.
    if (collected.body.size() + length > collected.maximumSize) {
        return 0; // ends the transfer with an error
    }
    collected.body.append(data, length);
    return length;
}

} // namespace

std::optional<std::string> fetchDocument(const std::string& url, std::size_t maximumSize)
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        return std::nullopt;
    }
    Collected collected{std::string(), maximumSize};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without this an error page from the server would count as the document.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || collected.body.empty()) {
        return std::nullopt;
    }
    return std::move(collected.body);
}

} // namespace platform
