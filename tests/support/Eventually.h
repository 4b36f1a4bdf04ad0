#pragma once
// Waiting for something another thread or process brings about. The limit only ends the wait
// of a test whose behaviour is missing; nothing is timed.
#include <chrono>
#include <functional>

// True as soon as holds() is; false when it still is not once the limit has passed.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(20));
