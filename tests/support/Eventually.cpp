/*
 * Polls a condition every few milliseconds, testing it at least once even when the limit is zero
 * or negative.
 */
#include "tests/support/Eventually.h"

#include <thread>

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
