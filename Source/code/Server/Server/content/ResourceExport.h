// ResourceExport: one function that a resource offers to the others.
#pragma once

#include <cstdint>
#include <string>

enum ResourceExportType : int32_t
{
    ClientExport = 0,
    ServerExport = 1,
    SharedExport = 2,
};

struct ResourceExport
{
    std::string name;
    int32_t type = ClientExport;
};
