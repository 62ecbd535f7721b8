// MySQL connection texts taken apart: the URI and plain forms, sockets and
// IPv6 hosts, percent-encoding, options and the texts that are refused.
#include <string>

#include <gtest/gtest.h>

#include "script/MySQLConnectionText.h"

namespace
{
MySQLConnectionText Parsed(const std::string& text)
{
    MySQLConnectionText out;
    std::string error;
    EXPECT_TRUE(MySQLConnectionText::Parse(text, out, error)) << text << ": " << error;
    return out;
}

std::string Refusal(const std::string& text)
{
    MySQLConnectionText out;
    std::string error;
    EXPECT_FALSE(MySQLConnectionText::Parse(text, out, error)) << text;
    return error;
}
}

TEST(MySQLConnectionTextTest, TakesApartTheUriAndThePlainForm)
{
    const struct
    {
        std::string text;
        std::string user, password, host;
        uint16_t port;
        std::string socket, schema;
    } cases[] = {
        {"mysqlx://root:secret@db.example:3307/game", "root", "secret", "db.example", 3307, "", "game"},
        {"MySQLX://root@db", "root", "", "db", 3306, "", ""},
        {"root:secret@127.0.0.1/game", "root", "secret", "127.0.0.1", 3306, "", "game"},
        {"user:p%40ss%3Aw%2Frd%3F@localhost:1/s%20x", "user", "p@ss:w/rd?", "localhost", 1, "", "s x"},
        // A raw '@' in the password: the host starts after the last one.
        {"user:a@b@host", "user", "a@b", "host", 3306, "", ""},
        {"mysqlx://u@[::1]:4000/game", "u", "", "::1", 4000, "", "game"},
        {"u@[fe80::1%25eth0]", "u", "", "fe80::1%eth0", 3306, "", ""},
        {"u@(/run/my sql/sock)/game", "u", "", "localhost", 3306, "/run/my sql/sock", "game"},
        {"u@%2Ftmp%2Fsock/game", "u", "", "localhost", 3306, "/tmp/sock", "game"},
        {"localhost", "", "", "localhost", 3306, "", ""},
        {"", "", "", "localhost", 3306, "", ""},
    };
    for (const auto& c : cases)
    {
        const MySQLConnectionText parsed = Parsed(c.text);
        EXPECT_EQ(parsed.user, c.user) << c.text;
        EXPECT_EQ(parsed.password, c.password) << c.text;
        EXPECT_EQ(parsed.host, c.host) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
        EXPECT_EQ(parsed.socket, c.socket) << c.text;
        EXPECT_EQ(parsed.schema, c.schema) << c.text;
    }
}

TEST(MySQLConnectionTextTest, OptionsSetTlsAndShortenTimeOuts)
{
    const MySQLConnectionText plain = Parsed("u@h/s");
    EXPECT_EQ(plain.tlsMode, MySQLTlsMode::Required);
    EXPECT_EQ(plain.connectTimeoutMs, 2000u);
    EXPECT_EQ(plain.readTimeoutMs, 3000u);

    const MySQLConnectionText set = Parsed("u@h/s?SSL-Mode=VERIFY_CA&ssl-ca=%2Fetc%2Fca.pem&ssl-crl=c&"
                                           "connect-timeout=500&read-timeout=1500&auth=PLAIN&&compression=x");
    EXPECT_EQ(set.tlsMode, MySQLTlsMode::VerifyCa);
    EXPECT_EQ(set.tlsCa, "/etc/ca.pem");
    EXPECT_EQ(set.tlsCrl, "c");
    EXPECT_EQ(set.connectTimeoutMs, 500u);
    EXPECT_EQ(set.readTimeoutMs, 1500u);

    EXPECT_EQ(Parsed("u@h?ssl-mode=disabled").tlsMode, MySQLTlsMode::Disabled);
    EXPECT_EQ(Parsed("u@h?ssl-mode=verify_identity").tlsMode, MySQLTlsMode::VerifyIdentity);
    // No time-out longer than the defaults, and none without a bound: a
    // statement may wait on the main thread.
    const MySQLConnectionText longer = Parsed("u@h?connect-timeout=0&read-timeout=99999999&write-timeout=0");
    EXPECT_EQ(longer.connectTimeoutMs, 2000u);
    EXPECT_EQ(longer.readTimeoutMs, 3000u);
    EXPECT_EQ(longer.writeTimeoutMs, 3000u);
}

TEST(MySQLConnectionTextTest, RefusesMalformedTextsWithoutShowingThePassword)
{
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"http://u:secret@h", "Unknown scheme in connection text."},
        {"u:secret@h:0", "Malformed host in connection text."},
        {"u:secret@h:65536", "Malformed host in connection text."},
        {"u:secret@h:12x", "Malformed host in connection text."},
        {"u:secret@h:1:2", "Malformed host in connection text."},
        {"u:secret@[::1", "Malformed host in connection text."},
        {"u:secret@[::1]x", "Malformed host in connection text."},
        {"u:secret@(/sock", "Malformed host in connection text."},
        {"u:secret@%2Fsock:9", "Malformed host in connection text."},
        {"u:sec%ret@h", "Malformed user or password in connection text."},
        {"u:sec%00ret@h", "Malformed user or password in connection text."},
        {"u:secret@h/s%zz", "Malformed schema in connection text."},
        {"u:secret@h?colour=blue", "Unknown connection option 'colour'."},
        {"u:secret@h?ssl-mode=sometimes", "Invalid value of connection option 'ssl-mode'."},
        {"u:secret@h?connect-timeout=-1", "Invalid value of connection option 'connect-timeout'."},
        {"u:secret@h?read-timeout=%", "Malformed percent-encoding in connection options."},
    };
    for (const auto& c : cases)
    {
        const std::string error = Refusal(c.text);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(error.find("secret"), std::string::npos) << c.text;
    }
}
