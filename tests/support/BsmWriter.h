#pragma once
// Writes BSM audit records token by token, big-endian, for fixtures of the record reader.
// A record opened by a header gets its length (in the header and the trailer) when end() closes it.
#include <cstdint>
#include <string>
#include <vector>

class BsmWriter {
public:
    enum class Form { bits32, bits64, extended32, extended64 };

    BsmWriter& header(std::uint16_t eventType, Form form = Form::bits32);
    BsmWriter& subject(std::int32_t pid, Form form = Form::bits32);
    BsmWriter& argument(std::uint64_t value, bool wide = false, const std::string& text = "child PID");
    BsmWriter& execArguments(const std::vector<std::string>& arguments);
    BsmWriter& execEnvironment(const std::vector<std::string>& variables);
    BsmWriter& path(const std::string& path);
    BsmWriter& returnValue(bool wide = false);
    BsmWriter& attribute(bool wide = false);
    BsmWriter& text(const std::string& text);
    // Any bytes, for tokens the writer does not know and for damage.
    BsmWriter& raw(const std::vector<std::uint8_t>& bytes);
    // Writes the trailer and patches the open record's length.
    BsmWriter& trailer();
    // Patches the open record's length without a trailer (a record cut short).
    BsmWriter& end();

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Writes everything to a file and returns its path.
    std::string writeTo(const std::string& path) const;

private:
    void put(std::uint64_t value, int width);
    void putAddress(Form form);
    void putCounted(std::uint8_t id, const std::string& text);
    void putStrings(std::uint8_t id, const std::vector<std::string>& strings);
    void patchLength();

    std::vector<std::uint8_t> bytes_;
    std::size_t recordStart_ = 0;
};
