#include "platform/Shell.h"
#include "platform/SystemProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace cw;

namespace {

// ---- Shell

TEST(Shell, WithoutHandlersNothingOpensAndChoosersCancel)
{
    Shell::Handlers previous = Shell::SetHandlers({});
    EXPECT_FALSE(Shell::Open("/tmp"));
    EXPECT_FALSE(Shell::ChooseFolder("t").has_value());
    EXPECT_TRUE(Shell::ChooseFiles("t", "All|*").empty());
    Shell::SetHandlers(std::move(previous));
}

TEST(Shell, InstalledHandlersAnswerAndThePreviousSetComesBack)
{
    Shell::Handlers h;
    h.ChooseFiles = [](const std::string& title, const std::string& filter) {
        return std::vector<std::string>{title, filter};
    };
    Shell::Handlers original = Shell::SetHandlers(h);
    EXPECT_EQ(Shell::ChooseFiles("Add", "F|*.flv"), (std::vector<std::string>{"Add", "F|*.flv"}));
    Shell::Handlers mine = Shell::SetHandlers(std::move(original));
    EXPECT_TRUE(mine.ChooseFiles != nullptr);
    EXPECT_TRUE(Shell::ChooseFiles("Add", "F|*.flv").empty());
}

TEST(Shell, FilterToQt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Flv files(*.flv)|*.flv| Any file(*.*)|*.*", "Flv files(*.flv) (*.flv);; Any file(*.*) (*.*)"},
        {"Videos|*.flv;*.mp4", "Videos (*.flv *.mp4)"},
        {"Videos|*.flv|", "Videos (*.flv)"},
        {"Videos|*.flv|Lonely", "Videos (*.flv)"},
        {"Empty||All|*", "All (*)"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Shell::FilterToQt(in), out) << in;
}

// ---- SystemProxy

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (const char* v = std::getenv(kNames[i]))
                FSaved[i] = v;
            ::unsetenv(kNames[i]);
        }
    }
    void TearDown() override
    {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (FSaved[i])
                ::setenv(kNames[i], FSaved[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    std::optional<std::string> FSaved[std::size(kNames)];
};

TEST_F(SystemProxyTest, NoVariableMeansNoProxy)
{
    EXPECT_FALSE(SystemProxy::IsEnabled());
    EXPECT_EQ(SystemProxy::ProxyListText(), "");
    ::setenv("http_proxy", "  ", 1);
    EXPECT_FALSE(SystemProxy::IsEnabled());
}

TEST_F(SystemProxyTest, TheListTextIsHostAndPort)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://proxy:8080", "proxy:8080"},
        {"proxy:3128", "proxy:3128"},
        {"http://user:pa:ss@cache.lan:3128/", "cache.lan:3128"},
        {"http://us@er:pw@cache.lan:1/", "cache.lan:1"},
        {"http://proxy/", "proxy:80"},
        {"http://[::1]:3128", "[::1]:3128"},
        {"http://[::1]/", "[::1]:80"},
        {" http://10.0.0.1:8000 \n", "10.0.0.1:8000"},
        {"http://:8080", ""},
        {"http://user@/", ""},
    };
    for (const auto& [value, list] : cases) {
        ::setenv("http_proxy", value, 1);
        EXPECT_EQ(SystemProxy::ProxyListText(), list) << value;
        EXPECT_EQ(SystemProxy::IsEnabled(), *list != '\0') << value;
    }
}

TEST_F(SystemProxyTest, CredentialsAreTheUserPartDecoded)
{
    struct Case {
        const char* Value;
        const char* User;
        const char* Password;
    };
    const Case cases[] = {
        {"http://proxy:8080", "", ""},
        {"http://alice:s3cret@proxy:8080/", "alice", "s3cret"},
        {"http://al%20ice:p%40ss%3Aw%2f@proxy:1", "al ice", "p@ss:w/"},
        {"http://us@er:pw@cache.lan:1/", "us@er", "pw"}, // the last "@" ends the user part
        {"http://user:pa:ss@cache.lan:3128/", "user", "pa:ss"},
        {"http://bob@proxy:1", "bob", ""},
        {"http://x:100%@proxy:1", "x", "100%"}, // not an escape: kept as written
        {"http://x:y@/", "", ""},               // no host: no proxy, no credentials
    };
    for (const Case& c : cases) {
        ::setenv("http_proxy", c.Value, 1);
        const SystemProxy::Credentials login = SystemProxy::ProxyCredentials();
        EXPECT_EQ(login.User, c.User) << c.Value;
        EXPECT_EQ(login.Password, c.Password) << c.Value;
    }
}

TEST_F(SystemProxyTest, LowerCaseVariableWinsUpperCaseIsTheFallback)
{
    ::setenv("HTTP_PROXY", "upper:1", 1);
    EXPECT_EQ(SystemProxy::ProxyListText(), "upper:1");
    ::setenv("http_proxy", "lower:2", 1);
    EXPECT_EQ(SystemProxy::ProxyListText(), "lower:2");
    ::setenv("http_proxy", "", 1);
    EXPECT_EQ(SystemProxy::ProxyListText(), "upper:1");
}

} // namespace

namespace {

// Which proxy each address takes, as curl and wget read the same variables.
TEST_F(SystemProxyTest, EachAddressTakesItsSchemesProxyUnlessNoProxyNamesItsHost)
{
    struct Case {
        const char* Http;
        const char* Https;
        const char* NoProxy;
        const char* Address;
        const char* Route; // "" for direct
    };
    const Case cases[] = {
        {"hp:1", "sp:2", "", "http://a.example/v", "hp:1"},
        {"hp:1", "sp:2", "", "HTTPS://a.example/v", "sp:2"},
        {"hp:1", "", "", "https://a.example/v", "hp:1"}, // https falls back to http_proxy
        {"", "sp:2", "", "http://a.example/v", ""},
        {"hp:1", "sp:2", "a.example", "https://a.example:8443/v", ""},
        {"hp:1", "sp:2", "example.com", "http://www.Example.COM/v", ""},
        {"hp:1", "sp:2", ".example.com", "http://example.com/v", ""},
        {"hp:1", "sp:2", "example.com", "http://badexample.com/v", "hp:1"},
        {"hp:1", "sp:2", "other, cdn.example:80 ,x", "http://u:p@v.cdn.example:81/", ""},
        {"hp:1", "sp:2", "*", "https://anything/", ""},
        {"hp:1", "sp:2", "127.0.0.1", "http://127.0.0.1:8080/", ""},
        {"hp:1", "sp:2", "[::1]", "http://[::1]:8080/", ""},
        {"hp:1", "sp:2", "*.example", "http://a.example/", "hp:1"}, // only "*" alone is a wildcard
    };
    for (const Case& c : cases) {
        ::setenv("http_proxy", c.Http, 1);
        ::setenv("HTTPS_PROXY", c.Https, 1); // the upper-case names count as well
        ::setenv("no_proxy", c.NoProxy, 1);
        EXPECT_EQ(SystemProxy::RouteFor(c.Address).HostPort, c.Route) << c.Address << " no_proxy=" << c.NoProxy;
    }
    ::setenv("https_proxy", "http://u%40x:pw@lower:3/", 1);
    ::setenv("no_proxy", "", 1);
    ::setenv("NO_PROXY", "b.example", 1);
    const SystemProxy::Route r = SystemProxy::RouteFor("https://a.example/");
    EXPECT_EQ(r.HostPort, "lower:3");
    EXPECT_EQ(r.Login.User, "u@x");
    EXPECT_EQ(r.Login.Password, "pw");
    EXPECT_TRUE(SystemProxy::RouteFor("https://b.example/").Direct());
}

} // namespace
