#include "content/ResourceCallDepth.h"

#include <fmt/format.h>

namespace
{
// Script calls run on the main thread only; the count is per thread so that
// a test or tool calling from elsewhere keeps a count of its own.
thread_local int depth = 0;
}

ResourceCallDepth::ResourceCallDepth() : entered(HasRoom())
{
    if (entered)
        ++depth;
}

ResourceCallDepth::~ResourceCallDepth()
{
    if (entered)
        --depth;
}

bool ResourceCallDepth::HasRoom()
{
    return depth < MaxDepth;
}

std::string ResourceCallDepth::RefusalText()
{
    return fmt::format("Calls between resources are nested more than {} levels deep.", MaxDepth);
}
