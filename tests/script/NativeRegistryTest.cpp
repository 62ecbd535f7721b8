// The native registry, the state map and the engine factory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/LuaVM.h"
#include "script/ScriptFactory.h"

namespace
{
int32_t Nothing(ScriptVM&)
{
    return 0;
}

// The constructors register these natives before main, in the order they stand here. Both orders
// run against the alphabet, Zulu before Alpha and namespace B before A, so the test can tell
// sorting from registration order.
NativeFunction zulu("RegistryTestB", "Zulu", Nothing);
NativeFunction alpha("RegistryTestB", "Alpha", Nothing);
NativeFunction other("RegistryTestA", "Only", Nothing);

// A Lua engine that notes the namespaces it is asked to bind.
class RecordingLuaVM : public LuaVM
{
public:
    RecordingLuaVM() : LuaVM(nullptr) {}
    // Notes one line for each call, such as "RegistryTestB: Zulu Alpha", then lets the base class
    // bind as usual.
    void RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last) override
    {
        std::string names = first->first + ":";
        for (auto entry = first; entry != last; ++entry)
            names += " " + entry->second->name;
        bound.push_back(names);
        LuaVM::RegisterNamespace(first, last);
    }
    std::vector<std::string> bound;
};
}

TEST(NativeRegistryTest, NamespacesBindInByteOrderAndNativesInRegistrationOrder)
{
    RecordingLuaVM vm;
    vm.RegisterNatives();
    std::vector<std::string> mine;
    // The registry also holds the natives of the program itself, so only the namespaces of this
    // test are compared by name.
    for (const std::string& names : vm.bound)
        if (names.starts_with("RegistryTest"))
            mine.push_back(names);
    EXPECT_EQ(mine, (std::vector<std::string>{"RegistryTestA: Only", "RegistryTestB: Zulu Alpha"}));
    // Strictly less also rules out that the same namespace is bound twice in a row.
    for (size_t i = 1; i < vm.bound.size(); ++i)
        EXPECT_LT(vm.bound[i - 1], vm.bound[i]);
}

TEST(NativeRegistryTest, FactoryMakesAnEngineOfEachType)
{
    for (int type : {ScriptType::Lua, ScriptType::Squirrel, ScriptType::JavaScript})
    {
        std::unique_ptr<ScriptVM> engine = CreateScriptVM(type, nullptr);
        ASSERT_NE(engine, nullptr) << type;
        EXPECT_EQ(engine->GetType(), type);
    }
    // These numbers belong to no engine, and the factory answers null instead of falling back to
    // one.
    for (int type : {3, -1})
        EXPECT_EQ(CreateScriptVM(type, nullptr), nullptr) << type;
}
