// The payload form of the remote events that scripts send to clients.
#pragma once

#include <string>

#include "script/ScriptContext.h"

// A MessagePack array of one element, the argument list, as clients read it.
std::string SerializeArguments(const ScriptContext::ArgumentList& args);
