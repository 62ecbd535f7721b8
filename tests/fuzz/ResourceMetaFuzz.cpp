// A resource's meta file as its author might write it, read inside a small
// resource folder of scripts, plain files, nested folders, a link back to the
// folder itself and one to a folder beside it. Whatever the file says, every file it yields lies inside
// the resource folder and exists.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "content/ResourceMeta.h"

namespace fs = std::filesystem;

namespace
{
class FuzzResource final : public ResourceMeta
{
public:
    explicit FuzzResource(fs::path path) : ResourceMeta(nullptr), path(std::move(path)) {}
    std::string GetName() const override { return "fuzz"; }
    fs::path GetPath() const override { return path; }

private:
    fs::path path;
};

const fs::path& ResourceFolder()
{
    static const fs::path folder = [] {
        fs::path root = FuzzSupport::ScratchFolder() / "fuzz";
        fs::create_directories(root / "ui" / "deep");
        fs::create_directories(root / ".hidden");
        for (const char* file : {"main.lua", "shared.lua", "ui/menu.lua", "ui/deep/icon.png", "readme.txt",
                                 "tool.exe", ".hidden/secret.lua", "[x].txt"})
            FuzzSupport::WriteFile(root / file, "-- file\n");
        fs::create_directory_symlink(".", root / "loop");
        fs::create_directories(root.parent_path() / "elsewhere");
        FuzzSupport::WriteFile(root.parent_path() / "elsewhere" / "other.lua", "-- other\n");
        fs::create_directory_symlink("../elsewhere", root / "outside");
        return root;
    }();
    return folder;
}

// An empty path names the resource folder itself: a literal source may name
// anything that exists, folders included.
bool Inside(const std::string& relative)
{
    const fs::path normal = fs::path(relative).lexically_normal();
    return normal.empty() || (!normal.is_absolute() && *normal.begin() != "..");
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& folder = ResourceFolder();
    FuzzSupport::WriteFile(folder / "meta.xml", FuzzSupport::Text(data, size));
    FuzzResource resource(folder);
    if (!resource.Load())
        return 0;
    for (const auto& file : resource.fileList)
    {
        FuzzSupport::Check(Inside(file->path), "a file lies outside the resource folder");
        std::error_code error;
        FuzzSupport::Check(fs::exists(folder / file->path, error), "a file of the list does not exist");
    }
    return 0;
}
