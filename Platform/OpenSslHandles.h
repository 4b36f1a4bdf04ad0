#pragma once
// Owners of the crypto library's objects, for Platform's own files (they include its headers).
#include <openssl/err.h>

#include <memory>

namespace platform {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

// The library keeps its error queue per thread; a failed check must not leave entries behind
// for the next user of the library on this thread.
struct ErrorQueueCleaner {
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

} // namespace platform
