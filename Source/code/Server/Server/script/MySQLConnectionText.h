// MySQLConnectionText: a MySQL connection text taken apart, in the URI form
// "mysqlx://user:password@host:port/schema?option=value&..." or the same
// without the scheme. The texts it reports never hold the password.
#pragma once

#include <cstdint>
#include <string>

enum class MySQLTlsMode
{
    Disabled,
    Required,
    VerifyCa,
    VerifyIdentity,
};

struct MySQLConnectionText
{
    std::string user;
    std::string password;
    std::string host = "localhost";
    uint16_t port = 3306;
    std::string socket;
    std::string schema;
    MySQLTlsMode tlsMode = MySQLTlsMode::Required;
    std::string tlsCa;
    std::string tlsCaPath;
    std::string tlsCrl;
    std::string tlsCrlPath;
    unsigned connectTimeoutMs = 2000;
    unsigned readTimeoutMs = 3000;
    unsigned writeTimeoutMs = 3000;

    // False with the reason in `error` when the text is malformed or names an
    // option that is not known.
    static bool Parse(const std::string& text, MySQLConnectionText& out, std::string& error);
};
