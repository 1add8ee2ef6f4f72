// Against servers we did not write: nginx (keep-alive, a relocation to another port, Basic
// authentication from an htpasswd file, a large static file, HEAD) and tinyproxy as the proxy
// (absolute request line, 407 with Basic authentication).

#include "HttpTestUtil.h"
#include "support/ExternalServers.h"
#include "support/HttpTestServer.h"
#include "support/MessageBoxRecorder.h"

#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <random>

using namespace cw;
using httptest::RunGet;

namespace {

class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Docs = std::make_unique<cwtest::TempDir>("cw-docs");
        Docs->Write("index.html", "<html>hello</html>");
        Docs->Write("private/data.txt", "private data");
        Docs->Write("htpasswd", "alice:{PLAIN}wonderland\n");
        // A large file with content that shows any misplaced byte.
        std::string big(24 * 1024 * 1024 + 123, '\0');
        std::mt19937 rng(7);
        for (auto& c : big)
            c = static_cast<char>(rng());
        BigFile = big;
        Docs->Write("big.bin", big);

        Other = std::make_unique<cwtest::NginxServer>(Docs->Path());
        std::string config = "location /private/ { auth_basic \"private\"; auth_basic_user_file " +
                             Docs->File("htpasswd") +
                             "; }\n"
                             "location = /moved { return 302 " +
                             (Other->Started() ? Other->Url("/index.html") : "") + "; }\n";
        Nginx = std::make_unique<cwtest::NginxServer>(Docs->Path(), config);
    }
    static void TearDownTestSuite()
    {
        Nginx.reset();
        Other.reset();
        Docs.reset();
        BigFile.clear();
    }
    void SetUp() override
    {
        if (!Nginx->Started() || !Other->Started())
            GTEST_SKIP() << Nginx->Error() << Other->Error();
        Cli.SetRcvdStream(&Rcvd);
    }

    static std::unique_ptr<cwtest::TempDir> Docs;
    static std::unique_ptr<cwtest::NginxServer> Nginx;
    static std::unique_ptr<cwtest::NginxServer> Other;
    static std::string BigFile;

    cwtest::MessageBoxRecorder Boxes;
    THttpCli Cli;
    TMemoryStream Rcvd;
};

std::unique_ptr<cwtest::TempDir> NginxTest::Docs;
std::unique_ptr<cwtest::NginxServer> NginxTest::Nginx;
std::unique_ptr<cwtest::NginxServer> NginxTest::Other;
std::string NginxTest::BigFile;

} // namespace

TEST_F(NginxTest, KeepAliveConnectionIsReused)
{
    int connects = 0;
    Cli.CtrlSocket().OnChangeState = [&](TObject*, TSocketState, TSocketState now) {
        if (now == wsConnected)
            ++connects;
    };
    Cli.SetConnection("keep-alive");
    Cli.SetURL(Nginx->Url("/index.html"));
    for (int i = 0; i < 3; ++i) {
        Rcvd.Clear();
        auto r = RunGet(Cli);
        ASSERT_FALSE(r.Raised) << r.Message;
        EXPECT_EQ(Rcvd.DataString(), "<html>hello</html>");
    }
    EXPECT_EQ(connects, 1);

    // Without asking for keep-alive the server closes after each answer: the first of these
    // still uses the kept connection, the others need a new one each.
    Cli.SetConnection("");
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(RunGet(Cli).Raised);
    EXPECT_EQ(connects, 3);
}

TEST_F(NginxTest, RelocationToAnotherPort)
{
    Cli.SetURL(Nginx->Url("/moved"));
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Rcvd.DataString(), "<html>hello</html>");
    EXPECT_EQ(Cli.Location(), Other->Url("/index.html"));
    EXPECT_EQ(Cli.LocationChangeCurCount(), 1);
}

TEST_F(NginxTest, BasicAuthenticationWithAnHtpasswdFile)
{
    Cli.SetURL(Nginx->Url("/private/data.txt"));
    auto r = RunGet(Cli);
    EXPECT_FALSE(r.Raised); // 401 never raises
    EXPECT_EQ(Cli.StatusCode(), 401);

    Rcvd.Clear();
    Cli.SetURL("http://alice:wonderland@127.0.0.1:" + std::to_string(Nginx->Port()) + "/private/data.txt");
    r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Rcvd.DataString(), "private data");

    Cli.SetURL("http://alice:rabbit@127.0.0.1:" + std::to_string(Nginx->Port()) + "/private/data.txt");
    r = RunGet(Cli);
    EXPECT_EQ(Cli.StatusCode(), 401);
}

TEST_F(NginxTest, LargeStaticFileIntoAFile)
{
    cwtest::TempDir out("cw-out");
    std::string path = out.File("big.bin");
    {
        TFileStream file(path, fmCreate);
        Cli.SetRcvdStream(&file);
        std::int64_t lastCount = 0;
        bool monotonic = true;
        Cli.OnDocData = [&](TObject*, const char*, int n) {
            monotonic = monotonic && Cli.RcvdCount() == lastCount + n;
            lastCount = Cli.RcvdCount();
        };
        Cli.SetURL(Nginx->Url("/big.bin"));
        auto r = RunGet(Cli, 60000);
        ASSERT_FALSE(r.Raised) << r.Message;
        EXPECT_TRUE(monotonic);
        EXPECT_EQ(Cli.ContentLength(), static_cast<std::int64_t>(BigFile.size()));
    }
    EXPECT_TRUE(cwtest::ReadFile(path) == BigFile);
}

TEST_F(NginxTest, HeadReadsOnlyTheHeader)
{
    Cli.SetURL(Nginx->Url("/big.bin"));
    ASSERT_TRUE(httptest::RunAsync(Cli, httpHEAD));
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Cli.ContentLength(), static_cast<std::int64_t>(BigFile.size()));
    EXPECT_EQ(Cli.RcvdCount(), 0);
    EXPECT_EQ(Rcvd.Size(), 0);
}

TEST_F(NginxTest, MissingFileRaisesWithItsStatus)
{
    Cli.SetURL(Nginx->Url("/nothing-here"));
    auto r = RunGet(Cli);
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Code, 404);
    EXPECT_EQ(r.Message, "Not Found");
    EXPECT_GT(Rcvd.Size(), 0); // nginx's error page
}

// ---- tinyproxy ------------------------------------------------------------------------------

TEST(TinyproxyTest, AbsoluteRequestLineThroughTheProxy)
{
    cwtest::MessageBoxRecorder boxes;
    cwtest::TinyproxyServer proxy;
    if (!proxy.Started())
        GTEST_SKIP() << proxy.Error();
    cwtest::HttpTestServer origin;
    origin.On("/watch", [](const cwtest::HttpTestRequest& rq, cwtest::HttpTestConnection& c) {
        c.Reply(200, "OK", {"Content-Type: text/html"}, "page for " + rq.Query("v"), "HTTP/1.0");
    });
    THttpCli cli;
    TMemoryStream rcvd;
    cli.SetRcvdStream(&rcvd);
    cli.SetProxy("127.0.0.1");
    cli.SetProxyPort(proxy.PortText());
    cli.SetURL(origin.Url("/watch?v=abc"));
    auto r = RunGet(cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(rcvd.DataString(), "page for abc");
    // The origin saw an ordinary request forwarded by the proxy.
    ASSERT_EQ(origin.RequestCount(), 1u);
    EXPECT_EQ(origin.Requests()[0].PathOnly(), "/watch");
}

TEST(TinyproxyTest, ProxyBasicAuthenticationAfter407)
{
    cwtest::MessageBoxRecorder boxes;
    cwtest::TinyproxyServer proxy("puser", "ppass");
    if (!proxy.Started())
        GTEST_SKIP() << proxy.Error();
    cwtest::HttpTestServer origin;
    origin.On("/file", [](const cwtest::HttpTestRequest&, cwtest::HttpTestConnection& c) {
        c.Reply(200, "OK", {}, "through", "HTTP/1.0");
    });
    THttpCli cli;
    TMemoryStream rcvd;
    cli.SetRcvdStream(&rcvd);
    cli.SetProxy("127.0.0.1:" + proxy.PortText());
    cli.SetURL(origin.Url("/file"));

    auto r = RunGet(cli);
    EXPECT_FALSE(r.Raised);
    EXPECT_EQ(cli.StatusCode(), 407);
    EXPECT_EQ(origin.RequestCount(), 0u);

    rcvd.Clear();
    cli.SetProxyUsername("puser");
    cli.SetProxyPassword("ppass");
    r = RunGet(cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(rcvd.DataString(), "through");
    EXPECT_EQ(origin.RequestCount(), 1u);
}

// ---- microsocks -----------------------------------------------------------------------------

TEST(SocksTest, TheSocksSettingsReachTheSocket)
{
    std::string microsocks = cwtest::FindProgram("microsocks");
    if (microsocks.empty())
        GTEST_SKIP() << "microsocks is not installed";
    cwtest::MessageBoxRecorder boxes;
    cwtest::TempDir dir("cw-socks");
    std::uint16_t port = cwtest::FreeLocalPort();
    cwtest::ChildProcess socks;
    ASSERT_TRUE(socks.Start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)}, dir.File("socks.log")));
    ASSERT_TRUE(cwtest::WaitForPort(port, 10000));

    cwtest::HttpTestServer origin;
    origin.On("/s", [](const cwtest::HttpTestRequest&, cwtest::HttpTestConnection& c) {
        c.Reply(200, "OK", {}, "via socks", "HTTP/1.0");
    });
    THttpCli cli;
    TMemoryStream rcvd;
    cli.SetRcvdStream(&rcvd);
    cli.SetSocksServer("127.0.0.1");
    cli.SetSocksPort(std::to_string(port));
    int socksConnected = 0;
    cli.OnSocksConnected = [&](TObject*, std::uint16_t e) {
        EXPECT_EQ(e, 0);
        ++socksConnected;
    };
    cli.SetURL(origin.Url("/s"));
    auto r = RunGet(cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(rcvd.DataString(), "via socks");
    EXPECT_EQ(socksConnected, 1);
}
