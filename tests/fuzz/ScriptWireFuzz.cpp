// The wire form of script values, as the arguments of a remote event arrive
// from a client. An accepted payload packs again, and that packed form reads
// back and packs to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "script/ScriptContext.h"

namespace
{
msgpack::sbuffer Packed(const ScriptContext::ArgumentList& list)
{
    msgpack::sbuffer bytes;
    ScriptContext::Packer packer(bytes);
    list.Pack(packer);
    return bytes;
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ScriptContext::ArgumentList list;
    if (!list.Unpack(reinterpret_cast<const char*>(data), size))
    {
        FuzzSupport::Check(list.empty(), "a refused payload left arguments behind");
        return 0;
    }
    // The list packs bare; a payload carries it as the first element of an array.
    msgpack::sbuffer first;
    {
        ScriptContext::Packer packer(first);
        packer.pack_array(1);
        msgpack::sbuffer body = Packed(list);
        first.write(body.data(), body.size());
    }
    ScriptContext::ArgumentList again;
    FuzzSupport::Check(again.Unpack(first.data(), first.size()), "a packed list does not read back");
    msgpack::sbuffer second = Packed(again);
    msgpack::sbuffer firstBody = Packed(list);
    FuzzSupport::Check(second.size() == firstBody.size() &&
                           std::memcmp(second.data(), firstBody.data(), second.size()) == 0,
                       "a list packs differently after a round trip");
    return 0;
}
