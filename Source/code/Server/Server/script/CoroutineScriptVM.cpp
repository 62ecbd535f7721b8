/*
 * Lets a main engine and the engines built from it share one list of script threads: adding,
 * killing and querying go through threadOwner to the main engine's list. Tick and CloseMain, which
 * step and clear that list, return at once on an engine that is not main.
 */
#include "script/CoroutineScriptVM.h"

CoroutineScriptVM::CoroutineScriptVM(ScriptOwner* owner, const Texts& engineTexts)
    : ScriptVM(owner), texts(engineTexts), threadOwner(this), threads(engineTexts.engineTag, engineTexts.threadTag)
{
}

CoroutineScriptVM::CoroutineScriptVM(CoroutineScriptVM& main)
    : ScriptVM(main.GetOwner()), texts(main.texts), threadOwner(&main),
      threads(main.texts.engineTag, main.texts.threadTag)
{
    SetResourceName(main.GetResourceName());
    ShareClosingOf(main);
}

int CoroutineScriptVM::PauseThread(int64_t)
{
    ThrowError(texts.pauseOutsideThread);
    return -1;
}

int CoroutineScriptVM::WaitUntil()
{
    ThrowError(texts.waitOutsideThread);
    return -1;
}

void CoroutineScriptVM::KillThread(int id)
{
    threadOwner->threads.Kill(id);
}

bool CoroutineScriptVM::IsThreadAlive(int id)
{
    return threadOwner->threads.IsAlive(id);
}

void CoroutineScriptVM::Tick()
{
    if (!IsMain())
        return;
    DrainReleaseQueue();
    threads.Step();
}

void CoroutineScriptVM::CloseMain()
{
    if (!IsMain())
        return;
    // Closing is announced first, and the threads go before the state is closed.
    BeginClosing();
    threads.Clear();
    CloseState();
}

int32_t CoroutineScriptVM::AddThread(std::unique_ptr<ScriptThread> thread)
{
    return threadOwner->threads.Add(std::move(thread), !IsMain(), resourceName);
}
