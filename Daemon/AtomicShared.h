#pragma once
// A shared-pointer field that one thread sets while others read it: a process record is
// published as soon as it is announced, and its classification completes it later. Reads and
// writes are whole. The field is set once from null and then kept, so what a read hands out
// lives as long as the record that holds it.
#include <atomic>
#include <memory>

template <typename T>
class AtomicShared {
public:
    AtomicShared() = default;
    explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}
    AtomicShared(const AtomicShared&) = delete;
    AtomicShared& operator=(const AtomicShared&) = delete;

    AtomicShared& operator=(std::shared_ptr<T> value)
    {
        value_.store(std::move(value));
        return *this;
    }

    std::shared_ptr<T> load() const { return value_.load(); }
    operator std::shared_ptr<T>() const { return load(); }
    explicit operator bool() const { return load() != nullptr; }
    T* operator->() const { return load().get(); }
    T& operator*() const { return *load(); }

    friend bool operator==(const AtomicShared& a, const std::shared_ptr<T>& b) { return a.load() == b; }
    friend bool operator==(const AtomicShared& a, const AtomicShared& b) { return a.load() == b.load(); }

private:
    std::atomic<std::shared_ptr<T>> value_;
};
