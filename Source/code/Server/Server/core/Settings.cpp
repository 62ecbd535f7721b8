/*
 * Fills a typed table with defaults, lays the values of an XML file over it and writes it back in
 * the same form. The type a key has in the default table decides how its text is parsed, bounded
 * and written, so a new setting needs just a row there. Load and Save share one mutex with the
 * getters and setters, and neither may be called while it is held.
 */
#include "core/Settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <tinyxml2.h>

namespace
{
// The key table: every key, its type, default and bounds.
const std::map<std::string, SettingValue>& DefaultTable()
{
    using StringList = std::list<std::string>;
    // Built once and copied into each Settings object. A row holds the value, the minimum and the
    // maximum: "maxplayers" starts at 32 and stays within 1 to 100. Empty braces mean no bound.
    static const std::map<std::string, SettingValue> defaults{
        {"hostaddress", Setting<std::string>{"127.0.0.1", {}, {}}},
        {"hostname", Setting<std::string>{"Brindlewick Server", {}, {}}},
        {"listed", Setting<bool>{true, {}, {}}},
        {"listingkey", Setting<std::string>{"", {}, {}}},
        {"port", Setting<int>{9999, 1024, 65535}},
        {"relayport", Setting<int>{9998, 1024, 65535}},
        {"maxplayers", Setting<int>{32, 1, 100}},
        {"episode", Setting<int>{0, 0, 2}},
        {"secret", Setting<std::string>{"", {}, {}}},
        {"statstoken", Setting<std::string>{"", {}, {}}},
        {"loglevel", Setting<int>{2, 0, 6}},
        {"chat", Setting<bool>{true, {}, {}}},
        {"gameevents", Setting<bool>{false, {}, {}}},
        {"joinsolosession", Setting<bool>{false, {}, {}}},
        {"serversessions", Setting<bool>{true, {}, {}}},
        {"developer", Setting<bool>{false, {}, {}}},
        {"resource", Setting<StringList>{}},
        {"addon", Setting<StringList>{}},
    };
    return defaults;
}

// The text form of one value in the settings file.
struct ValueWriter
{
    tinyxml2::XMLDocument& doc;
    tinyxml2::XMLElement* root;
    const std::string& key;

    // The document owns the new element, so nothing here has to free it.
    tinyxml2::XMLElement* Add()
    {
        auto* element = doc.NewElement(key.c_str());
        root->InsertEndChild(element);
        return element;
    }
    void operator()(const Setting<int>& s) { Add()->SetText(s.value); }
    void operator()(const Setting<float>& s) { Add()->SetText(s.value); }
    void operator()(const Setting<bool>& s) { Add()->SetText(s.value ? "true" : "false"); }
    void operator()(const Setting<std::string>& s) { Add()->SetText(s.value.c_str()); }
    // A list becomes one element per item, all under the same key, which is the form Load gathers
    // again. An empty list writes nothing.
    void operator()(const Setting<std::list<std::string>>& s)
    {
        for (const std::string& item : s.value)
            Add()->SetText(item.c_str());
    }
};
}

Settings::Settings()
{
    InitDefaults();
}

void Settings::InitDefaults()
{
    table = DefaultTable();
}

// Accepts an optional minus and at least one digit, and stops at the first character that is not a
// digit. `out` is written only on success, so the caller's old value survives a failure.
bool Settings::ParseInt(const char* text, int& out)
{
    const char* p = text;
    bool negative = *p == '-';
    if (negative)
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint32_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tests for overflow before multiplying. At 429496729 a next digit of 5 still fits into 32
        // bits, but for 6 the limit is 429496728 and the text is refused.
        if (value > (UINT32_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // The negative side reaches one further: 2147483648 is valid only with a minus.
    if (value > (negative ? 2147483648u : 2147483647u))
        return false;
    // Negated in 64 bits, because 2147483648 does not fit into an int before the sign is applied.
    out = negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
    return true;
}

bool Settings::ParseFloat(const char* text, float& out)
{
    char* end = nullptr;
    // strtof does not clear errno on success, so an older ERANGE would otherwise be taken for this
    // call's result.
    errno = 0;
    float value = std::strtof(text, &end);
    if (end == text || errno == ERANGE)
        return false;
    out = value;
    return true;
}

// Has no failure result: any text other than the three accepted words, in whatever case, counts as
// false.
bool Settings::ParseBool(const char* text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes";
}

// Visits the type the key already holds. A number that cannot be parsed is logged and leaves the
// present value, at first the default; one out of bounds is pulled to the nearest bound.
void Settings::LoadElement(const std::string& key, SettingValue& value, const char* text)
{
    std::visit(
        [&](auto& setting) {
            using T = std::decay_t<decltype(setting.value)>;
            if constexpr (std::is_same_v<T, int>)
            {
                if (!ParseInt(text, setting.value))
                    spdlog::warn("[Settings] Invalid int value for {}: {}", key, text);
                else
                    Clamp(key, setting);
            }
            else if constexpr (std::is_same_v<T, float>)
            {
                if (!ParseFloat(text, setting.value))
                    spdlog::warn("[Settings] Invalid float value for {}: {}", key, text);
                else
                    Clamp(key, setting);
            }
            else if constexpr (std::is_same_v<T, bool>)
                setting.value = ParseBool(text);
            else if constexpr (std::is_same_v<T, std::string>)
                setting.value = text;
            else
                setting.value.emplace_back(text);
        },
        value);
}

bool Settings::Load(const std::string& filePath, bool createIfMissing)
{
    {
        // Stored before the file is looked at, because Save takes its target from here. The lock
        // ends with this block, as Save locks the same mutex.
        std::unique_lock lock(mutex);
        path = filePath;
    }

    std::error_code ec;
    auto status = std::filesystem::status(filePath, ec);
    // Looked at before `ec`, since a missing file can set an error code as well and is not a
    // failure when it may be created.
    if (status.type() == std::filesystem::file_type::not_found)
    {
        if (!createIfMissing)
        {
            spdlog::error("[Settings] File doesn't exist ({}).", filePath);
            return false;
        }
        spdlog::info("[Settings] File doesn't exist, will be created now ({}).", filePath);
        Save();
        return true;
    }
    if (ec)
    {
        spdlog::error("[Settings] Failed to access file ({}): {}.", filePath, ec.message());
        return false;
    }

    // The file is read and parsed before the table is locked, so getters do not wait for the disk.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(filePath.c_str()) != tinyxml2::XML_SUCCESS)
    {
        spdlog::error("[Settings] Failed to load file ({}).", filePath);
        return false;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root)
    {
        spdlog::error("[Settings] No root element in file ({}).", filePath);
        return false;
    }

    // Values are laid over the table: keys absent from the file keep what they had. A repeated key
    // replaces a single value but adds to a list.
    std::unique_lock lock(mutex);
    for (const auto* element = root->FirstChildElement(); element; element = element->NextSiblingElement())
    {
        auto it = table.find(element->Name());
        if (it == table.end())
        {
            spdlog::warn("[Settings] Setting {} doesn't exist.", element->Name());
            continue;
        }
        const char* text = element->GetText();
        // Whitespace is preserved by the parser, so blank elements have to be recognised here;
        // they leave the setting unchanged.
        if (!text || std::string_view(text).find_first_not_of(" \t\r\n") == std::string_view::npos)
            continue;
        LoadElement(it->first, it->second, text);
    }
    return true;
}

bool Settings::Save() const
{
    // A shared lock lets getters go on during the write, while setters wait until the file holds
    // one consistent table.
    std::shared_lock lock(mutex);
    // Until Load has named a file there is nowhere to write.
    if (path.empty())
        return false;

    tinyxml2::XMLDocument doc;
    auto* root = doc.NewElement("settings");
    doc.InsertEndChild(root);
    for (const auto& [key, value] : table)
        std::visit(ValueWriter{doc, root, key}, value);

    if (doc.SaveFile(path.c_str(), false) != tinyxml2::XML_SUCCESS)
    {
        spdlog::error("[Settings] Failed to save file ({}).", path);
        return false;
    }
    spdlog::info("[Settings] Saved settings to {}.", path);
    return true;
}
