// ScriptOwner: what the natives of the script layer need of the package that
// owns an engine, declared here so that the script layer never includes the
// content above it: the one database of its scripts, its queue of outbound
// HTTP requests, and its main engine, which answers reach also from a script
// thread. A resource implements it; an engine run on its own has none. Main
// thread.
#pragma once

#include <memory>

class Database;
class HttpRequestQueue;
class ScriptVM;

class ScriptOwner
{
public:
    virtual ScriptVM* GetVM() const = 0;
    // Null when the scripts opened none.
    virtual Database* GetDatabase() const = 0;
    // Replaces the database (null drops it).
    virtual void SetDatabase(std::unique_ptr<Database> next) = 0;
    virtual HttpRequestQueue& GetRequests() = 0;

protected:
    ~ScriptOwner() = default;
};
