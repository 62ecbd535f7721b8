// Settings: the typed configuration table, loaded once from "settings.xml"
// (written with the defaults when missing). Getters never throw: an unknown key
// or a wrong type is logged and yields the type's empty value.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

// A value with optional bounds. An empty bound is not checked, which is how strings, flags and
// lists go unlimited.
template <typename T>
struct Setting
{
    T value{};
    std::optional<T> min;
    std::optional<T> max;
};

using SettingValue = std::variant<Setting<int>, Setting<float>, Setting<bool>, Setting<std::string>,
                                  Setting<std::list<std::string>>>;

// One mutex guards both the table and the path: readers share it, writers hold it alone.
class Settings
{
public:
    Settings();

    // Returns a copy, so the result stays valid after the lock is gone. T must be the exact stored
    // type: asking for "listed" as an int logs an error and gives 0.
    template <typename T>
    T Get(const std::string& key) const
    {
        std::shared_lock lock(mutex);
        auto it = table.find(key);
        if (it == table.end())
        {
            spdlog::warn("[Settings] Tried to get unknown setting '{}'.", key);
            return T{};
        }
        if (const auto* setting = std::get_if<Setting<T>>(&it->second))
            return setting->value;
        spdlog::error("[Settings] Type mismatch when getting '{}'.", key);
        return T{};
    }

    template <typename T>
    bool Set(const std::string& key, const T& value, bool save)
    {
        {
            // This scope releases the lock before Save, which locks the same mutex and would
            // otherwise block on its own thread.
            std::unique_lock lock(mutex);
            auto it = table.find(key);
            if (it == table.end())
            {
                spdlog::warn("[Settings] Tried to set unknown setting '{}'.", key);
                return false;
            }
            auto* setting = std::get_if<Setting<T>>(&it->second);
            if (!setting)
            {
                spdlog::warn("[Settings] Type mismatch when setting '{}'.", key);
                return false;
            }
            setting->value = value;
            // Stores first and bounds afterwards, so setting "maxplayers" to 150 leaves 100 and
            // still returns true. Both steps happen under the lock, so no reader sees the 150.
            Clamp(key, *setting);
        }
        if (save)
            Save();
        // True says that the table was changed; the result of writing the file is not part of it.
        return true;
    }

    bool Load(const std::string& path, bool createIfMissing);
    bool Save() const;

    // Value parsers of the settings file; false when the text is not valid.
    static bool ParseInt(const char* text, int& out);
    static bool ParseFloat(const char* text, float& out);
    static bool ParseBool(const char* text);

private:
    void InitDefaults();
    static void LoadElement(const std::string& key, SettingValue& value, const char* text);

    // Expects the caller to hold the lock. The bounds themselves are allowed values.
    template <typename T>
    static void Clamp(const std::string& key, Setting<T>& setting)
    {
        if (setting.min && setting.value < *setting.min)
        {
            spdlog::warn("[Settings] Value for {} ({}) below min ({}). Clamped.", key, setting.value, *setting.min);
            setting.value = *setting.min;
        }
        if (setting.max && setting.value > *setting.max)
        {
            spdlog::warn("[Settings] Value for {} ({}) above max ({}). Clamped.", key, setting.value, *setting.max);
            setting.value = *setting.max;
        }
    }

    // The set of keys is fixed by the defaults; loading and setting change values but add no keys.
    std::map<std::string, SettingValue> table;
    std::string path;
    mutable std::shared_mutex mutex;
};
