#pragma once
// Property lists of strings, as the trust lists and the application inventory keep them.
#include <plist/plist.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using StringDictionary = std::map<std::string, std::string>;

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a property-list tree.
using PlistNode = std::unique_ptr<void, PlistFree>;

// An XML or binary property list; null when the bytes are not one.
PlistNode parsePropertyList(std::string_view bytes);

// The node's text when it is a string node.
std::optional<std::string> stringValue(plist_t node);

// The XML form of the tree; none when it cannot be produced.
std::optional<std::string> toXml(plist_t node);

// A property list whose root is an array: its string elements (others skipped); none when
// the bytes are not a property list or its root is something else.
std::optional<std::vector<std::string>> stringArrayFrom(std::string_view bytes);

// The same for a root dictionary: its entries with string values.
std::optional<StringDictionary> stringDictionaryFrom(std::string_view bytes);

// A file whose root is an array (string elements kept, others skipped); none when the file
// is missing, unreadable, not a property list, or its root is something else.
std::optional<std::vector<std::string>> readStringArrayFile(const std::string& path);

// The same for a root dictionary with string values.
std::optional<StringDictionary> readStringDictionaryFile(const std::string& path);

// Replaces the file, atomically, with the dictionary as an XML property list.
bool writeStringDictionaryFile(const std::string& path, const StringDictionary& dictionary);
