// HttpRoutes: what the HTTP routes decide and answer, apart from the library
// that carries the requests, so that each rule can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/AddonManager.h"
#include "content/ResourceManager.h"
#include "core/ServerStats.h"
#include "net/ServerFigures.h"

namespace HttpRoutes
{
inline constexpr const char* ClientUserAgent = "Brindlewick/1";
inline constexpr int MinimumClientVersion = 3;
inline constexpr double ProtocolVersion = 2.61;

// The first parameter of exactly this name in the query string of a request
// target ("/client?version=3"), percent-decoded; body fields never count.
std::optional<std::string> QueryParameter(std::string_view target, std::string_view name);
// The error of the version rule, empty when the version is good.
std::string VersionError(const std::optional<std::string>& version);
// The version error, replaced by the full-server error when it applies.
std::string JoinError(const std::optional<std::string>& version, uint64_t clients, int32_t maxplayers);
// Equal lengths, non-zero, every byte equal; the time taken depends only on
// the length.
bool TokenMatches(std::string_view given, std::string_view token);

std::string ManifestJson(const std::string& error, const std::string& hostname, const std::vector<ResourceRow>& rows,
                         const std::vector<AddonRow>& addons);
std::string QueryJson(const ServerFigures& info);
std::string StatsJson(const ServerStats& stats, const char* version);
}
