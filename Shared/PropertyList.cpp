/*
 * Converts between property-list bytes or files and C++ string containers. Reading goes from
 * readWholeFile through parsePropertyList and a check of the root's type to copied strings;
 * writing builds a tree, turns it into XML and replaces the file. PlistNode owns each tree, and
 * nodes fetched out of one are borrowed from it.
 */
#include "Shared/PropertyList.h"

#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"

#include <cstdlib>
#include <limits>

PlistNode parsePropertyList(std::string_view bytes)
{
    // libplist takes a 32-bit length, so a larger size would be cut short by the cast below.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return PlistNode(root);
}

std::optional<std::string> stringValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    // The pointer belongs to the node: the text is copied by its length and not freed here.
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::optional<std::string>(std::string(text, length)) : std::nullopt;
}

std::optional<std::string> toXml(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) {
        return std::nullopt;
    }
    std::string text(xml, length);
    // The buffer was allocated by libplist and goes back through its own function once copied.
    plist_to_xml_free(xml);
    return text;
}

namespace {

// A root of another type gives null, and the parsed tree is freed on return.
PlistNode rootOfType(std::string_view bytes, plist_type type)
{
    PlistNode root = parsePropertyList(bytes);
    if (!root || plist_get_node_type(root.get()) != type) {
        return nullptr;
    }
    return root;
}

} // namespace

std::optional<std::vector<std::string>> stringArrayFrom(std::string_view bytes)
{
    const PlistNode root = rootOfType(bytes, PLIST_ARRAY);
    if (!root) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    const uint32_t count = plist_array_get_size(root.get());
    for (uint32_t index = 0; index < count; ++index) {
        // Skipping closes the gap: ["a", 5, "b"] gives {"a", "b"}, so positions can differ from
        // the file's. An empty array gives an empty vector, not none.
        if (auto text = stringValue(plist_array_get_item(root.get(), index))) {
            strings.push_back(std::move(*text));
        }
    }
    return strings;
}

std::optional<StringDictionary> stringDictionaryFrom(std::string_view bytes)
{
    const PlistNode root = rootOfType(bytes, PLIST_DICT);
    if (!root) {
        return std::nullopt;
    }
    StringDictionary dictionary;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // Each round hands over a newly allocated key, freed below after the map has copied it,
        // and a value still owned by the tree. A null key marks the end.
        plist_dict_next_item(root.get(), iterator, &key, &value);
        if (!key) {
            break;
        }
        if (auto text = stringValue(value)) {
            dictionary[key] = std::move(*text);
        }
        std::free(key);
    }
    std::free(iterator);
    return dictionary;
}

std::optional<std::vector<std::string>> readStringArrayFile(const std::string& path)
{
    const auto contents = readWholeFile(path);
    return contents ? stringArrayFrom(*contents) : std::nullopt;
}

std::optional<StringDictionary> readStringDictionaryFile(const std::string& path)
{
    const auto contents = readWholeFile(path);
    return contents ? stringDictionaryFrom(*contents) : std::nullopt;
}

bool writeStringDictionaryFile(const std::string& path, const StringDictionary& dictionary)
{
    const PlistNode root(plist_new_dict());
    for (const auto& [key, value] : dictionary) {
        // The dictionary takes over the new string node, so freeing root frees it too.
        plist_dict_set_item(root.get(), key.c_str(), plist_new_string(value.c_str()));
    }
    const auto xml = toXml(root.get());
    return xml && writeFileAtomically(path, *xml);
}
