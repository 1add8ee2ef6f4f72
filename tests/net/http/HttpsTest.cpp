// https through THttpCli against real peers: nginx over TLS with certificates made at test
// time, tinyproxy as a CONNECT proxy and microsocks as a SOCKS server.

#include "HttpTestUtil.h"
#include "NtlmTestUtil.h"
#include "support/ExternalServers.h"
#include "support/MessageBoxRecorder.h"
#include "support/SocketPeers.h"
#include "support/TlsTestPki.h"

#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

using namespace cw;
using httptest::RunGet;

namespace {

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!cwtest::TlsTestPki::Get().Ready())
            return;
        Docs = std::make_unique<cwtest::TempDir>("cw-https-docs");
        Docs->Write("small.txt", "small over TLS\n");
        std::string big(9 * 1024 * 1024 + 77, '\0');
        std::mt19937 rng(11);
        for (auto& c : big)
            c = static_cast<char>(rng());
        BigFile = big;
        Docs->Write("big.bin", big);

        const std::uint16_t tls = cwtest::FreePort();
        const std::uint16_t plain = cwtest::FreePort();
        const std::string t = std::to_string(tls), p = std::to_string(plain);
        const std::string config = "    location = /to-https { return 302 https://localhost:" + t +
                                   "/to-http; }\n"
                                   "    location = /to-http { return 302 http://127.0.0.1:" +
                                   p +
                                   "/whoami; }\n"
                                   "    location = /s1 { return 301 http://127.0.0.1:" +
                                   p +
                                   "/s2; }\n"
                                   "    location = /s2 { return 302 https://localhost:" +
                                   t +
                                   "/s3; }\n"
                                   "    location = /s3 { return 302 http://127.0.0.1:" +
                                   p +
                                   "/big.bin; }\n"
                                   "    location = /whoami { default_type text/plain; "
                                   "return 200 \"$scheme auth=[$http_authorization]\"; }\n";
        Servers["localhost"] = std::make_unique<cwtest::TlsNginx>(Docs->Path(), "localhost", config, tls, plain);
        for (const char* cert : {"other", "expired", "roguehost"})
            Servers[cert] = std::make_unique<cwtest::TlsNginx>(Docs->Path(), cert);
    }
    static void TearDownTestSuite()
    {
        Servers.clear();
        Docs.reset();
        BigFile.clear();
    }
    void SetUp() override
    {
        if (!cwtest::TlsTestPki::Get().Ready())
            GTEST_SKIP() << cwtest::TlsTestPki::Get().Error();
        for (auto& [name, server] : Servers)
            if (!server->Started())
                GTEST_SKIP() << "nginx with TLS did not start: " << server->Error();
        Cli.SetRcvdStream(&Rcvd);
        Cli.CtrlSocket().OnChangeState = [this](TObject*, TSocketState, TSocketState now) {
            if (now == wsConnected)
                ++Connects;
        };
    }
    static std::string Secure(const std::string& path, const std::string& host = "localhost")
    {
        return "https://" + host + ":" + Servers["localhost"]->TlsPort() + path;
    }
    std::string Fetch(const std::string& url)
    {
        Rcvd.Clear();
        Cli.SetURL(url);
        auto r = RunGet(Cli);
        EXPECT_FALSE(r.Raised) << url << ": " << r.Message;
        return Rcvd.DataString();
    }

    static inline std::unique_ptr<cwtest::TempDir> Docs;
    static inline std::map<std::string, std::unique_ptr<cwtest::TlsNginx>> Servers;
    static inline std::string BigFile;

    cwtest::MessageBoxRecorder Boxes;
    THttpCli Cli;
    TMemoryStream Rcvd;
    int Connects = 0;
};

} // namespace

TEST_F(HttpsTest, BodiesArriveWholeAndAKeptSessionServesOnlyItsOwnServer)
{
    Cli.SetRequestVer("1.1");
    EXPECT_EQ(Fetch(Secure("/small.txt")), "small over TLS\n");
    const std::string big = Fetch(Secure("/big.bin"));
    EXPECT_EQ(big.size(), BigFile.size());
    EXPECT_TRUE(big == BigFile) << "the large body differs";
    EXPECT_EQ(Connects, 1) << "the second request should reuse the TLS connection";

    // Same address and port, another name: a session verified for "localhost" is not
    // "127.0.0.1" (nor would the reverse be), so a new connection is made.
    EXPECT_EQ(Fetch(Secure("/small.txt", "127.0.0.1")), "small over TLS\n");
    EXPECT_EQ(Connects, 2);
    // The same server over plain http shares nothing with its TLS connection either.
    EXPECT_EQ(Fetch("http://127.0.0.1:" + Servers["localhost"]->PlainPort() + "/small.txt"), "small over TLS\n");
    EXPECT_EQ(Connects, 3);
}

TEST_F(HttpsTest, RelocationsCrossSchemesAndCredentialsStayOnTheSecureSide)
{
    Cli.SetUsername("alice");
    Cli.SetPassword("secret");
    Cli.SetServerAuth(httpAuthBasic);
    EXPECT_EQ(Fetch(Secure("/whoami")), "https auth=[Basic YWxpY2U6c2VjcmV0]");

    // http -> https -> http: followed across both changes of scheme; the credentials go no
    // further than the secure server: the plain one at the end sees none.
    const std::string plain = "http://127.0.0.1:" + Servers["localhost"]->PlainPort();
    const std::string end = plain + "/whoami";
    EXPECT_EQ(Fetch(plain + "/to-https"), "http auth=[]");
    EXPECT_EQ(Cli.Location(), end);
    // Three hops on closed connections, as today's short links go: each counts once.
    EXPECT_TRUE(Fetch(plain + "/s1") == BigFile) << "the file at the end of the chain differs";
    EXPECT_EQ(Cli.LocationChangeCurCount(), 3);

    Cli.SetURL("https://alice:secret@localhost:" + Servers["localhost"]->TlsPort() + "/to-http");
    Cli.SetServerAuth(httpAuthBasic);
    Rcvd.Clear();
    auto r = RunGet(Cli);
    EXPECT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "http auth=[]") << "credentials of the https address went out in the clear";
}

TEST_F(HttpsTest, ServersThatCannotBeTrustedFailTheRequestWithTheReason)
{
    struct Case {
        const char* cert;
        const char* message;
    };
    const Case cases[] = {
        {"roguehost", "certificate not trusted: "},
        {"other", "certificate is for another host: other.test"},
        {"expired", "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        Rcvd.Clear();
        std::uint16_t doneError = 0;
        Cli.OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) { doneError = e; };
        Cli.SetURL("https://localhost:" + Servers[c.cert]->TlsPort() + "/small.txt");
        auto r = RunGet(Cli);
        EXPECT_TRUE(r.Raised);
        EXPECT_FALSE(r.WatchdogFired);
        EXPECT_EQ(r.Message.rfind(c.message, 0), 0u) << r.Message;
        EXPECT_EQ(Cli.FailureText(), r.Message);
        EXPECT_EQ(Cli.StatusCode(), 0);
        EXPECT_GE(doneError, tlsErrHandshake);
        EXPECT_LE(doneError, tlsErrNotYetValid);
        EXPECT_EQ(Rcvd.Size(), 0);
        EXPECT_EQ(Cli.State(), httpReady);
    }
}

TEST_F(HttpsTest, ThroughAConnectTunnelWithProxyAuthentication)
{
    cwtest::TinyproxyServer open;
    cwtest::TinyproxyServer guarded("proxyuser", "proxypass");
    if (!open.Started() || !guarded.Started())
        GTEST_SKIP() << open.Error() << guarded.Error();

    Cli.SetRequestVer("1.1");
    Cli.SetProxy("127.0.0.1");
    Cli.SetProxyPort(open.PortText());
    const std::string big = Fetch(Secure("/big.bin"));
    EXPECT_TRUE(big == BigFile) << "the large body differs (" << big.size() << " bytes)";
    EXPECT_EQ(Fetch(Secure("/small.txt")), "small over TLS\n");
    EXPECT_EQ(Connects, 1) << "the tunnel should be kept for the same server";
    // Another server behind the same proxy gets its own tunnel, and is verified on its own.
    Cli.SetURL("https://localhost:" + Servers["roguehost"]->TlsPort() + "/small.txt");
    auto r = RunGet(Cli);
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Message.rfind("certificate not trusted: ", 0), 0u) << r.Message;
    EXPECT_EQ(Connects, 2);

    // The proxy wants Basic credentials on the CONNECT; they never go into the tunnel.
    Cli.SetProxyPort(guarded.PortText());
    Cli.SetURL(Secure("/whoami"));
    Rcvd.Clear();
    r = RunGet(Cli);
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Code, httperrProxyRefused);
    EXPECT_EQ(r.Message.rfind("the proxy 127.0.0.1:" + guarded.PortText() + " answered 407", 0), 0u) << r.Message;
    EXPECT_TRUE(Cli.AnsweredByProxy());
    EXPECT_EQ(Rcvd.Size(), 0) << "the proxy's answer is no document";
    Cli.SetProxyUsername("proxyuser");
    Cli.SetProxyPassword("proxypass");
    EXPECT_EQ(Fetch(Secure("/whoami")), "https auth=[]");
}

// No proxy we can start speaks NTLM: this one is scripted. NTLM binds the handshake to the
// connection, so the answer must come on the connection that got the challenge, and the tunnel
// opens on that same connection.
TEST_F(HttpsTest, ThroughAConnectTunnelWithNtlmProxyAuthentication)
{
    std::mutex lock;
    std::vector<std::string> steps; // "<connection>:<message type>"
    int connection = 0;
    const auto tlsPort = static_cast<std::uint16_t>(std::stoi(Servers["localhost"]->TlsPort()));
    cwtest::ScriptedPeer proxy(
        [&](int fd) {
            const int id = ++connection;
            for (;;) {
                const std::string head = cwtest::RecvUntil(fd, "\r\n\r\n");
                if (head.rfind("CONNECT localhost:" + std::to_string(tlsPort) + " ", 0) != 0)
                    return;
                const std::string name = "\r\nProxy-Authorization: NTLM ";
                const std::size_t at = head.find(name);
                const std::string msg =
                    at == std::string::npos
                        ? std::string()
                        : Base64Decode(head.substr(at + name.size(), head.find('\r', at + 2) - at - name.size()));
                {
                    std::lock_guard<std::mutex> hold(lock);
                    steps.push_back(std::to_string(id) + ":" + std::to_string(ntlmtest::MessageType(msg)));
                }
                if (ntlmtest::AnswersWithTheRightPassword(msg)) {
                    cwtest::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
                    return cwtest::RelayToLoopback(fd, tlsPort);
                }
                const std::string challenge = ntlmtest::MessageType(msg) == 1 ? " " + ntlmtest::ChallengeMessage() : "";
                if (!cwtest::SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM" +
                                             challenge + "\r\nContent-Length: 0\r\n\r\n") ||
                    ntlmtest::MessageType(msg) == 3)
                    return;
            }
        },
        3);
    Cli.SetRequestVer("1.1");
    Cli.SetProxy("127.0.0.1");
    Cli.SetProxyPort(proxy.PortStr());
    Cli.SetProxyUsername("User");
    Cli.SetProxyPassword("Password");
    EXPECT_EQ(Fetch(Secure("/whoami")), "https auth=[]");
    EXPECT_EQ(Cli.ProxyAuthNTLMState(), THttpNtlmState::Accepted);
    Cli.Abort(); // the kept tunnel; else the relay waits for nginx to drop it
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GE(steps.size(), 3u);
    const std::size_t n = steps.size();
    EXPECT_EQ(steps[n - 2].substr(steps[n - 2].find(':')), ":1");
    EXPECT_EQ(steps[n - 1].substr(steps[n - 1].find(':')), ":3");
    EXPECT_EQ(steps[n - 2].substr(0, steps[n - 2].find(':')), steps[n - 1].substr(0, steps[n - 1].find(':')))
        << "the answer went over another connection than the challenge";
}

TEST_F(HttpsTest, OverASocksConnection)
{
    cwtest::Microsocks socks;
    if (!socks.Started())
        GTEST_SKIP() << socks.Error();
    Cli.SetSocksServer("127.0.0.1");
    Cli.SetSocksPort(socks.PortStr());
    const std::string big = Fetch(Secure("/big.bin", "127.0.0.1"));
    EXPECT_TRUE(big == BigFile) << "the large body differs (" << big.size() << " bytes)";
    Cli.SetURL("https://localhost:" + Servers["other"]->TlsPort() + "/small.txt");
    auto r = RunGet(Cli);
    EXPECT_EQ(r.Message, "certificate is for another host: other.test");
}
