#include "script/MySQLConnectionText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include "core/Utils.h"

namespace
{
// Time-outs only shorten the defaults: a statement waits on the main thread.
constexpr unsigned MaxConnectTimeoutMs = 2000;
constexpr unsigned MaxTransferTimeoutMs = 3000;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool Decode(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = Utils::HexDigitValue(text[i + 1]), low = Utils::HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out.find('\0') == std::string::npos;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    const char* end = text.data() + text.size();
    auto [rest, status] = std::from_chars(text.data(), end, out);
    return !text.empty() && status == std::errc() && rest == end && out <= max;
}

bool ParseTimeout(const std::string& value, unsigned max, unsigned& out)
{
    unsigned long ms = 0;
    if (!ParseNumber(value, 0xFFFFFFFFul, ms))
        return false;
    // 0 means "no limit" to the connector's users: here the limit stays.
    out = ms == 0 || ms > max ? max : static_cast<unsigned>(ms);
    return true;
}

bool ParseTlsMode(const std::string& value, MySQLTlsMode& out)
{
    static const std::map<std::string, MySQLTlsMode> modes{
        {"disabled", MySQLTlsMode::Disabled},
        {"required", MySQLTlsMode::Required},
        {"verify_ca", MySQLTlsMode::VerifyCa},
        {"verify_identity", MySQLTlsMode::VerifyIdentity},
    };
    auto found = modes.find(Lower(value));
    if (found == modes.end())
        return false;
    out = found->second;
    return true;
}

using OptionSetter = std::function<bool(MySQLConnectionText&, const std::string&)>;

const std::map<std::string, OptionSetter>& Options()
{
    static const std::map<std::string, OptionSetter> options{
        {"ssl-mode", [](MySQLConnectionText& c, const std::string& v) { return ParseTlsMode(v, c.tlsMode); }},
        {"ssl-ca", [](MySQLConnectionText& c, const std::string& v) { c.tlsCa = v; return true; }},
        {"ssl-capath", [](MySQLConnectionText& c, const std::string& v) { c.tlsCaPath = v; return true; }},
        {"ssl-crl", [](MySQLConnectionText& c, const std::string& v) { c.tlsCrl = v; return true; }},
        {"ssl-crlpath", [](MySQLConnectionText& c, const std::string& v) { c.tlsCrlPath = v; return true; }},
        {"connect-timeout",
         [](MySQLConnectionText& c, const std::string& v) {
             return ParseTimeout(v, MaxConnectTimeoutMs, c.connectTimeoutMs);
         }},
        {"read-timeout",
         [](MySQLConnectionText& c, const std::string& v) {
             return ParseTimeout(v, MaxTransferTimeoutMs, c.readTimeoutMs);
         }},
        {"write-timeout",
         [](MySQLConnectionText& c, const std::string& v) {
             return ParseTimeout(v, MaxTransferTimeoutMs, c.writeTimeoutMs);
         }},
        // Options of the X protocol with no meaning over the classic one.
        {"auth", [](MySQLConnectionText&, const std::string&) { return true; }},
        {"connection-attributes", [](MySQLConnectionText&, const std::string&) { return true; }},
        {"compression", [](MySQLConnectionText&, const std::string&) { return true; }},
    };
    return options;
}

bool ParseOptions(const std::string& query, MySQLConnectionText& out, std::string& error)
{
    size_t start = 0;
    while (start <= query.size())
    {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        std::string key, value;
        if (!Decode(pair.substr(0, equals), key) ||
            !Decode(equals == std::string::npos ? "" : pair.substr(equals + 1), value))
        {
            error = "Malformed percent-encoding in connection options.";
            return false;
        }
        auto found = Options().find(Lower(key));
        if (found == Options().end())
        {
            error = "Unknown connection option '" + key + "'.";
            return false;
        }
        if (!found->second(out, value))
        {
            error = "Invalid value of connection option '" + key + "'.";
            return false;
        }
    }
    return true;
}

bool ParsePort(const std::string& text, uint16_t& out)
{
    unsigned long port = 0;
    if (!ParseNumber(text, 65535, port) || port == 0)
        return false;
    out = static_cast<uint16_t>(port);
    return true;
}

// "host", "host:port", "[v6]", "[v6]:port", "(/socket)" or a percent-encoded
// socket path.
bool ParseAddress(const std::string& text, MySQLConnectionText& out, std::string& error)
{
    error = "Malformed host in connection text.";
    if (text.empty())
        return true;
    if (text.front() == '(')
    {
        if (text.back() != ')' || !Decode(text.substr(1, text.size() - 2), out.socket) || out.socket.empty())
            return false;
        return true;
    }
    std::string port;
    if (text.front() == '[')
    {
        const size_t close = text.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        if (!Decode(text.substr(1, close - 1), out.host))
            return false;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), out.port)))
            return false;
        return true;
    }
    const size_t colon = text.find(':');
    std::string host;
    if (!Decode(text.substr(0, colon), host))
        return false;
    if (!host.empty() && host.front() == '/')
    {
        out.socket = host;
        return colon == std::string::npos;
    }
    if (host.empty())
        return false;
    out.host = host;
    if (colon != std::string::npos && !ParsePort(text.substr(colon + 1), out.port))
        return false;
    return true;
}
}

bool MySQLConnectionText::Parse(const std::string& text, MySQLConnectionText& out, std::string& error)
{
    out = MySQLConnectionText{};
    std::string rest = text;
    const std::string scheme = "mysqlx://";
    if (Lower(rest.substr(0, scheme.size())) == scheme)
        rest.erase(0, scheme.size());
    else if (rest.find("://") != std::string::npos)
    {
        error = "Unknown scheme in connection text.";
        return false;
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = rest.substr(0, at);
        const size_t colon = userInfo.find(':');
        if (!Decode(userInfo.substr(0, colon), out.user) ||
            (colon != std::string::npos && !Decode(userInfo.substr(colon + 1), out.password)))
        {
            error = "Malformed user or password in connection text.";
            return false;
        }
        rest.erase(0, at + 1);
    }
    // A socket in parentheses may hold slashes of its own.
    size_t addressEnd = 0;
    if (!rest.empty() && rest.front() == '(')
    {
        addressEnd = rest.find(')');
        addressEnd = addressEnd == std::string::npos ? rest.size() : addressEnd + 1;
    }
    addressEnd = rest.find_first_of("/?", addressEnd);
    if (addressEnd == std::string::npos)
        addressEnd = rest.size();
    if (!ParseAddress(rest.substr(0, addressEnd), out, error))
        return false;
    rest.erase(0, addressEnd);
    const size_t question = rest.find('?');
    const std::string schema = rest.substr(0, question);
    if (!schema.empty() && !Decode(schema.substr(1), out.schema))
    {
        error = "Malformed schema in connection text.";
        return false;
    }
    if (question != std::string::npos && !ParseOptions(rest.substr(question + 1), out, error))
        return false;
    error.clear();
    return true;
}
