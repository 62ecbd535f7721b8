// An add-on's meta file as its author might write it, read inside a small
// add-on folder of packed files, stream files, nested folders, a link back to
// the folder itself and links to files beside it. Whatever the file says,
// every packed file it yields lies inside the add-on folder, every stream file
// inside the stream folder, and the packed files make an archive or a refusal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "content/AddonMeta.h"
#include "content/RpfWriter.h"

namespace fs = std::filesystem;

namespace
{
class FuzzAddon final : public AddonMeta
{
public:
    explicit FuzzAddon(fs::path path) : path(std::move(path)) {}
    std::string GetName() const override { return "fuzz"; }
    fs::path GetPath() const override { return path; }
    fs::path GetStreamPath() const override { return path / "stream"; }

private:
    fs::path path;
};

const fs::path& AddonFolder()
{
    static const fs::path folder = [] {
        fs::path root = FuzzSupport::ScratchFolder() / "fuzz";
        for (const char* file : {"data/handling.dat", "data/Handling.dat", "audio/sounds.xml", "models/car.wft",
                                 "a.dat", "A.dat/x.dat", "tool.exe", "stream/car.wft", "stream/Car.WFT",
                                 "stream/nodes1.nod", "stream/bad name.wft"})
        {
            fs::create_directories((root / file).parent_path());
            FuzzSupport::WriteFile(root / file, "RSC\x05\x6e\0\0\0\x01\x02\x03\x04 content");
        }
        fs::create_directory_symlink(".", root / "loop");
        fs::create_directories(root.parent_path() / "elsewhere");
        FuzzSupport::WriteFile(root.parent_path() / "elsewhere" / "other.wft", "other");
        fs::create_symlink("../../elsewhere/other.wft", root / "stream" / "leak.wft");
        fs::create_directory_symlink("../elsewhere", root / "outside");
        return root;
    }();
    return folder;
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& folder = AddonFolder();
    FuzzSupport::WriteFile(folder / "meta.xml", FuzzSupport::Text(data, size));
    FuzzAddon addon(folder);
    if (!addon.Load())
        return 0;
    RpfWriter writer;
    for (const std::string& file : addon.files)
    {
        FuzzSupport::Check(AddonMeta::IsInside(folder, folder / file), "a packed file lies outside the add-on");
        try
        {
            writer.AddFile(file, {'x'});
        }
        catch (const std::runtime_error&)
        {
            return 0;
        }
    }
    for (const StreamFile& file : addon.streamFiles)
        FuzzSupport::Check(AddonMeta::IsInside(folder / "stream", folder / "stream" / file.name),
                           "a stream file lies outside the stream folder");
    return 0;
}
