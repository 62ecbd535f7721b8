// CreateScriptVM: the engine factory, one engine per resource, by script type.
#pragma once

#include <memory>

#include "script/ScriptVM.h"

// A new engine owned by the caller, or null for a type without an engine; the
// caller logs the refusal.
std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, ScriptOwner* owner);
