// HttpBuiltAnswer: one answer as a request thread built it, for the listen thread
// to send as its client takes the bytes: the head, and the body when it is
// held in memory, then a part of a file sent from its descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct HttpBuiltAnswer
{
    std::string bytes;
    std::shared_ptr<const int> file;  // closed with the last holder
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;
    bool close = false;  // the connection ends once the answer is out

    size_t bytesSent = 0;
    uint64_t fileSent = 0;
};
