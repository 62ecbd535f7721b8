/*
 * Gives the rest of the server its common low-level help on Linux: paths, clock, file reads, text
 * and HTTP. File reading is layered: ReadFile calls ReadRegularFile, which opens through
 * OpenRegularFile and pulls the bytes through ReadChunks, and the cause of a failure travels back
 * up in an optional string. The log helpers share one cutting step, KeptBefore. Little state
 * outlives a call: the replaceable clock, the cached executable folder and process name, and one
 * read buffer per thread.
 */
#include "core/Utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <cpr/cpr.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Utils
{
namespace
{
int64_t MonotonicMilliseconds()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
}

// Read by every thread that keeps time; only tests replace it.
std::atomic<Clock> timeClock{MonotonicMilliseconds};

// A target this long may have been cut off by readlink: treat it as unreadable.
constexpr size_t ExeLinkBufferSize = 4095;

std::filesystem::path ReadExecutableDir()
{
    std::array<char, ExeLinkBufferSize> buffer{};
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
        return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(length))).parent_path();
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Only the part before the first dot counts, and case does not: `con.txt` becomes CON and
// `lpt1.log` becomes LPT1, both reserved on Windows, while COM0 and COM10 pass.
bool IsReservedDeviceName(std::string_view segment)
{
    std::string base(segment.substr(0, segment.find('.')));
    for (char& c : base)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : plain)
        if (base == name)
            return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

void SetReason(std::string* reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
}

std::string ErrnoText(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

constexpr std::string_view ReplacementCharacter
 = "\xEF\xBF\xBD";

bool IsContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes a sequence with this lead byte has; 0 for a byte that leads none.
size_t SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // C0 and C1 could only begin overlong forms, and F5 to FF only values above U+10FFFF;
    // continuation bytes land here too.
    return 0;
}

// The second byte's range after a lead byte: narrower after E0, ED, F0 and F4,
// which keeps out overlong forms, surrogates and code points above U+10FFFF.
std::pair<unsigned char, unsigned char> SecondByteRange(unsigned char lead)
{
    switch (lead)
    {
    case 0xE0:
        return {0xA0, 0xBF};
    case 0xED:
        return {0x80, 0x9F};
    case 0xF0:
        return {0x90, 0xBF};
    case 0xF4:
        return {0x80, 0x8F};
    default:
        return {0x80, 0xBF};
    }
}

// How many bytes at the start of `text` belong to one character: the whole
// sequence when it is well formed, otherwise its longest well-formed start
// (0 when even the first byte leads nothing), which counts as one error.
size_t WellFormedPrefix(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    size_t expected = SequenceLength(lead);
    if (expected <= 1)
        return expected;
    auto [low, high] = SecondByteRange(lead);
    size_t length = 1;
    while (length < expected && length < text.size())
    {
        auto byte = static_cast<unsigned char>(text[length]);
        // The lead byte narrows the second byte only. For E2 82 41 the 82 fits, the 41 does not,
        // and the answer is 2 of the expected 3.
        bool fits = length == 1 ? byte >= low && byte <= high : IsContinuationByte(text[length]);
        if (!fits)
            break;
        ++length;
    }
    return length;
}

// One name between separators. Bytes from 0x80 up pass, so UTF-8 names are accepted, and the ban
// on `:` also keeps out drive prefixes such as `C:`.
bool IsValidSegment(std::string_view segment)
{
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    if (segment.back() == ' ' || segment.back() == '.')
        return false;
    for (char c : segment)
    {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        if (std::string_view("\"*:<>?|").find(c) != std::string_view::npos)
            return false;
    }
    return !IsReservedDeviceName(segment);
}
}

std::filesystem::path GetExecutableDir()
{
    // Read once, on the first call, with other threads waiting for that one to finish; an empty
    // result from a failed read is kept as well.
    static const std::filesystem::path dir = ReadExecutableDir();
    return dir;
}

int64_t GetTimeMs()
{
    return timeClock.load(std::memory_order_acquire)();
}

Clock SetClock(Clock clock)
{
    return timeClock.exchange(clock ? clock : MonotonicMilliseconds, std::memory_order_acq_rel);
}

// Turns both kinds of separator into `/`, merges runs and drops leading and trailing ones:
// `\a//b\` becomes `a/b`. Segments `.` and `..` stay as they are; refusing those is the work of
// IsValidPath.
std::string NormalizePath(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
    {
        if (IsSeparator(c))
        {
            if (!result.empty() && result.back() != '/')
                result.push_back('/');
            continue;
        }
        result.push_back(c);
    }
    if (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

// Checks the text segment by segment, without touching the disk. An empty segment fails, so a
// leading or trailing separator and `a//b` are refused, and absolute paths with them. With
// allowSubFolders false, `a` passes and `a/b` fails at its first separator.
bool IsValidPath(std::string_view text, bool allowSubFolders)
{
    if (text.empty() || text.size() > 512)
        return false;
    size_t start = 0;
    while (true)
    {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end]))
            ++end;
        if (!IsValidSegment(text.substr(start, end - start)))
            return false;
        if (end == text.size())
            return true;
        if (!allowSubFolders)
            return false;
        start = end + 1;
    }
}

// The result points into the caller's text and lives no longer than it; it is empty when the text
// ends in a separator.
std::string_view GetFileName(std::string_view text)
{
    size_t pos = text.find_last_of("/\\");
    return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

std::filesystem::path RealPathOf(int descriptor)
{
    const std::string link = fmt::format("/proc/self/fd/{}", descriptor);
    std::array<char, PATH_MAX> target;
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return {};
    return std::filesystem::path(std::string(target.data(), static_cast<size_t>(length)));
}

std::optional<std::filesystem::path> RealPath(const std::filesystem::path& path)
{
    // O_PATH gives a descriptor that only names the entry: nothing is read from it, and no device
    // or FIFO is really opened.
    const int descriptor = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    std::filesystem::path real = RealPathOf(descriptor);
    ::close(descriptor);
    // Without /proc, or for an entry removed meanwhile, the library decides.
    if (real.is_absolute() && !real.native().ends_with(" (deleted)"))
        return real;
    std::error_code error;
    real = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return real;
}

int OpenRegularFile(const std::filesystem::path& path, std::string* reason)
{
    // Looked at before opening, since opening some devices already acts on
    // them; looked at again once open, in case the entry changed in between.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
    {
        SetReason(reason, ErrnoText(errno));
        return -1;
    }
    if (!S_ISREG(info.st_mode))
    {
        SetReason(reason, "not a regular file");
        return -1;
    }
    // O_NONBLOCK keeps a FIFO swapped in since the check from blocking the open, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // executed programs.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
    {
        SetReason(reason, ErrnoText(errno));
        return -1;
    }
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
    {
        SetReason(reason, "not a regular file");
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool ReadChunks(int descriptor, const std::function<void(const uint8_t*, size_t)>& sink, std::string* reason)
{
    // Left unfilled: read writes what the sink is given, and every resource
    // file of a start passes through here. Kept for the thread: a block of
    // this size made and freed for each file grows and trims the top of the
    // heap each time, and the kernel faults its pages in anew.
    constexpr size_t BufferSize = size_t{1} << 16;
    // Each chunk holds good only during its sink call: the next read overwrites it, and so would a
    // sink that calls ReadChunks on the same thread.
    thread_local const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(BufferSize);
    for (;;)
    {
        // A short count is not the end of the file; only 0 is. A read interrupted by a signal
        // (EINTR) is simply repeated.
        const ssize_t count = ::read(descriptor, buffer.get(), BufferSize);
        if (count > 0)
            sink(buffer.get(), static_cast<size_t>(count));
        else if (count == 0)
            return true;
        else if (errno != EINTR)
        {
            SetReason(reason, ErrnoText(errno));
            return false;
        }
    }
}

bool ReadRegularFile(const std::filesystem::path& path, std::string& out, std::string* reason)
{
    const int descriptor = OpenRegularFile(path, reason);
    if (descriptor < 0)
        return false;
    std::string text;
    bool read = false;
    // A file larger than memory (a sparse one needs no disk for it) must
    // fail the read, not the process.
    try
    {
        struct stat info{};
        // The size only saves reallocations: the read runs to the end of the file even if it has
        // grown or shrunk since.
        if (::fstat(descriptor, &info) == 0)
            text.reserve(static_cast<size_t>(info.st_size));
        read = ReadChunks(
            descriptor, [&text](const uint8_t* data, size_t size) { text.append(reinterpret_cast<const char*>(data), size); },
            reason);
    }
    catch (const std::exception&)
    {
        SetReason(reason, "too large to read");
    }
    ::close(descriptor);
    if (read)
        out = std::move(text);
    return read;
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out)
{
    std::string text, reason;
    if (!ReadRegularFile(path, text, &reason))
    {
        spdlog::error("[Utils] Failed to read {} ({}).", path.string(), reason);
        return false;
    }
    out.assign(text.begin(), text.end());
    return true;
}

std::string ToLowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Encodes byte by byte: a space becomes %20, and each byte of a multi-byte character gets its own
// escape. `/` stays plain, so a path keeps its folders, but `?`, `&` and `%` are escaped, so text
// already encoded would be encoded twice.
std::string UrlEncode(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
    {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-./_~").find(c) != std::string_view::npos;
        if (plain)
            result.push_back(c);
        else
            result += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return result;
}

std::string GetProcessName()
{
    static const std::string name = [] {
        std::ifstream comm("/proc/self/comm");
        std::string word;
        comm >> word;
        return word;
    }();
    return name;
}

std::string FormatBytes(uint64_t count)
{
    if (count < 1024)
        return fmt::format("{} B", count);
    if (count < 1048576)
        return fmt::format("{} KB", count / 1024);
    return fmt::format("{} MB", count / 1048576);
}

std::string FormatRate(double bytesPerSecond)
{
    double rate = bytesPerSecond < 0 ? 0 : bytesPerSecond;
    if (rate < 1024)
        return fmt::format("{:.0f} B/s", rate);
    if (rate < 1048576)
        return fmt::format("{:.0f} KB/s", rate / 1024);
    return fmt::format("{:.1f} MB/s", rate / 1048576);
}

// How much of a text a cut at `bound` keeps: it cuts before a character, not
// inside one; a sequence is at most 4 bytes.
size_t KeptBefore(std::string_view text, size_t bound)
{
    // text[kept] is the first byte left out; if it continues a character, the cut moves back. With
    // bound 256 and a 3-byte character at bytes 254 to 256, it goes from 256 to 254. Three steps
    // are enough to reach the lead byte of a 4-byte sequence, and a malformed run of continuation
    // bytes loses no more than that.
    size_t kept = std::min(text.size(), bound);
    for (int step = 0; step < 3 && kept < text.size() && IsContinuationByte(text[kept]); ++step)
        --kept;
    return kept;
}

std::string CutMark(size_t leftOut)
{
    return fmt::format("\xE2\x80\xA6(+{} bytes)", leftOut);
}

void CutLogLine(std::string& line)
{
    const size_t kept = KeptBefore(line, ScriptLogLineBound);
    if (kept == line.size())
        return;
    const std::string mark = CutMark(line.size() - kept);
    line.resize(kept);
    line += mark;
}

// The bound counts input bytes, not output: each control byte grows to four characters, so 256 of
// them give 1024 before the mark.
std::string EscapeLogText(std::string_view text)
{
    const size_t kept = KeptBefore(text, LogTextBound);
    std::string out;
    out.reserve(kept + 32);
    for (char c : text.substr(0, kept))
    {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\x{:02X}", byte);
        else
            out += c;
    }
    if (kept < text.size())
        out += CutMark(text.size() - kept);
    return out;
}

std::string ToValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        size_t length = WellFormedPrefix(text.substr(i));
        if (length > 0 && length == SequenceLength(static_cast<unsigned char>(text[i])))
            out.append(text.substr(i, length));
        else
        {
            out += ReplacementCharacter;
            // At least one byte is consumed, or a bad lead byte, whose length is 0, would loop
            // forever. E2 82 41 gives one replacement for two bytes, then `A`.
            length = std::max<size_t>(length, 1);
        }
        i += length;
    }
    return out;
}

// Rounds more coarsely as the time grows: whole seconds below 10, steps of 5 below a minute, of 10
// below ten minutes, then whole minutes. 12 gives `10s`, 75 gives `1m 20s` and 3600 gives `1h
// 00m`.
std::string FormatDuration(double seconds)
{
    if (seconds < 0 || seconds != seconds)
        return "--";
    auto whole = static_cast<int64_t>(seconds + 0.5);
    if (whole < 10)
        return fmt::format("{}s", whole);
    if (whole < 60)
    {
        int64_t rounded = (whole + 2) / 5 * 5;
        if (rounded < 60)
            return fmt::format("{}s", rounded);
        // 58 rounds to 60, which no longer fits a text in seconds; it falls through and comes out
        // as `1m`. In the next block 597 becomes 600 and `10m` the same way.
        whole = rounded;
    }
    if (whole < 600)
    {
        int64_t rounded = (whole + 5) / 10 * 10;
        if (rounded < 600)
        {
            int64_t secs = rounded % 60;
            return secs == 0 ? fmt::format("{}m", rounded / 60) : fmt::format("{}m {:02}s", rounded / 60, secs);
        }
        whole = rounded;
    }
    int64_t minutes = (whole + 30) / 60;
    if (minutes < 60)
        return fmt::format("{}m", minutes);
    return fmt::format("{}h {:02}m", minutes / 60, minutes % 60);
}

int32_t DownloadURL(const std::string& address, std::string& out)
{
    // Blocks the caller for up to 5 seconds in all, 2 of them to connect; a transfer below 1024
    // bytes per second for 3 seconds is given up sooner.
    cpr::Response response = cpr::Get(cpr::Url{address}, cpr::Timeout{5000}, cpr::ConnectTimeout{2000},
                                      cpr::LowSpeed{1024, std::chrono::seconds{3}});
    // An error counts as no response only without a status; if one had arrived, it is returned
    // along with the body text received so far.
    if (response.error.code != cpr::ErrorCode::OK && response.status_code == 0)
        return 0;
    out += response.text;
    return static_cast<int32_t>(response.status_code);
}

void SleepMs(int64_t milliseconds)
{
    // 1500 ms become 1 s and 500000000 ns. An interrupted nanosleep writes the time left into
    // `remaining`, which the loop sleeps next; any other error, as for a negative time, ends it.
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}
}
