// Utils: small free functions shared by every subsystem: the executable's
// folder and the monotonic clock, resource and add-on name checks, file reads,
// text formatting and simple downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Utils
{
// The folder of the running executable, the base of every data path; empty when
// it cannot be determined.
std::filesystem::path GetExecutableDir();

// Monotonic milliseconds; only differences are meaningful. Every timer of the
// server reads this clock.
int64_t GetTimeMs();
// Puts another clock in the place of the monotonic one and answers the clock
// it replaced; nullptr gives the monotonic clock back. A test sets a clock of
// its own to decide when a timer is due, whatever the speed of the machine.
using Clock = int64_t (*)();
Clock SetClock(Clock clock);

std::string NormalizePath(std::string_view text);
bool IsValidPath(std::string_view text, bool allowSubFolders);
std::string_view GetFileName(std::string_view text);
// The whole contents of a regular file. Anything else is refused without
// waiting: a FIFO blocks its reader until someone writes, and a device may
// never end. `reason` (when given) gets the cause of a failure, and `out` is
// left as it was.
bool ReadRegularFile(const std::filesystem::path& path, std::string& out, std::string* reason = nullptr);
// The open descriptor of a regular file, opened without blocking; -1, with
// `reason` set, for anything else. The caller closes it.
int OpenRegularFile(const std::filesystem::path& path, std::string* reason = nullptr);
// Hands the rest of an open file to `sink` chunk by chunk, so that no file
// needs to fit in memory; false, with `reason` set, on a read error.
bool ReadChunks(int descriptor, const std::function<void(const uint8_t*, size_t)>& sink,
                std::string* reason = nullptr);
// The same as bytes; a failure is logged.
bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out);

std::string UrlEncode(std::string_view text);
// Lower case of the ASCII letters only, whatever the locale: names and words
// of the protocols compare this way.
std::string ToLowerAscii(std::string_view text);
// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);
std::string GetProcessName();
std::string FormatBytes(uint64_t count);
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);
// Text from clients in a log line: bytes below 0x20 and 0x7F become \xNN, so a
// name cannot forge or break up log lines, and text beyond LogTextBound bytes
// is cut, with a mark that tells how much was left out, so that a few huge
// names cannot rotate every earlier line out of the log files.
inline constexpr size_t LogTextBound = 256;
std::string EscapeLogText(std::string_view text);
// A script's log line is logged as the script wrote it, but cut beyond
// ScriptLogLineBound bytes with the same mark: one print of a huge text would
// otherwise hold the main thread while it is copied and written, and rotate
// every earlier line out of the log files.
inline constexpr size_t ScriptLogLineBound = 1 << 20;
void CutLogLine(std::string& line);

// Text from one client that others receive: each maximal ill-formed UTF-8
// sequence becomes U+FFFD, so that strict decoders on the other side accept it.
std::string ToValidUtf8(std::string_view text);

// The real path of an existing file or folder, every link on the way
// followed; nothing when it does not exist. The kernel resolves it in one
// walk, where a library resolution reads the links of every prefix.
std::optional<std::filesystem::path> RealPath(const std::filesystem::path& path);
// The path the kernel opened as `descriptor`; a link swapped in after the
// open cannot change it. Empty when it cannot be read.
std::filesystem::path RealPathOf(int descriptor);

// HTTP GET; the body is appended to `out`. Returns the status, 0 without a response.
int32_t DownloadURL(const std::string& address, std::string& out);

// Sleeps the whole time even when a signal interrupts the sleep.
void SleepMs(int64_t milliseconds);
}
