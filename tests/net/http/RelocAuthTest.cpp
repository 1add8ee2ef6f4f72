// Relocations (absolute, rooted and relative Location values, direct and through a proxy, the
// limit) and the Basic and NTLM retries for server and proxy.

#include "HttpTestUtil.h"
#include "NtlmTestUtil.h"
#include "support/HttpTestServer.h"
#include "support/MessageBoxRecorder.h"
#include "support/SocketPeers.h"
#include "support/TlsTestPki.h"

#include "net/http/Base64.h"
#include "net/http/CookieJar.h"
#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

using namespace cw;
using cwtest::HttpTestConnection;
using cwtest::HttpTestRequest;
using httptest::RunGet;
using namespace ntlmtest;

namespace {

class RelocAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cli.SetName("HttpCli1");
        Cli.SetRcvdStream(&Rcvd);
    }
    cwtest::MessageBoxRecorder Boxes;
    cwtest::HttpTestServer Server;
    THttpCli Cli;
    TMemoryStream Rcvd;
};

void Redirect(HttpTestConnection& c, int status, const std::string& location, const std::string& body = "",
              bool keep = false)
{
    std::vector<std::string> h = {"Location: " + location};
    if (keep)
        h.push_back("Connection: keep-alive");
    c.Reply(status, "Moved", h, body, "HTTP/1.0");
    c.KeepAlive(keep);
}

// A server (or proxy, with 407) that speaks NTLM version 1 and accepts only user "User" with
// password "Password". Records the connection of each step.
struct NtlmScript {
    int Status = 401;
    std::string ChallengeHeader = "WWW-Authenticate";
    std::string AuthHeader = "Authorization";
    std::string BadChallenge; // when set, sent instead of a well-formed challenge
    std::vector<int> Connections;
    std::string Type3;

    void operator()(const HttpTestRequest& rq, HttpTestConnection& c)
    {
        Connections.push_back(rq.ConnectionId);
        std::string auth = rq.Header(AuthHeader);
        std::vector<std::string> keep = {"Connection: keep-alive"};
        if (auth.empty()) {
            c.Reply(Status, "Unauthorized", {ChallengeHeader + ": NTLM", "Connection: keep-alive"}, "", "HTTP/1.0");
            c.KeepAlive();
            return;
        }
        std::string msg = Base64Decode(auth.substr(5));
        if (auth.rfind("NTLM ", 0) != 0 || msg.size() < 12) {
            c.Reply(400, "Bad", {}, "", "HTTP/1.0");
            return;
        }
        if (U32(msg, 8) == 1) {
            std::string ch = BadChallenge.empty() ? ChallengeMessage() : BadChallenge;
            c.Reply(Status, "Unauthorized", {ChallengeHeader + ": NTLM " + ch, "Connection: keep-alive"}, "",
                    "HTTP/1.0");
            c.KeepAlive();
            return;
        }
        Type3 = msg;
        if (AnswersWithTheRightPassword(msg))
            c.Reply(200, "OK", {}, "secret", "HTTP/1.0");
        else
            c.Reply(Status, "Unauthorized", {ChallengeHeader + ": NTLM"}, "", "HTTP/1.0");
    }
};

} // namespace

TEST_F(RelocAuthTest, RelocationToAnotherServerDeliversOnlyTheFile)
{
    cwtest::HttpTestServer files;
    files.On("/file.flv", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(200, "OK", {"Content-Type: video/x-flv"}, "FILEDATA", "HTTP/1.0");
    });
    Server.On("/get_video", [&](const HttpTestRequest&, HttpTestConnection& c) {
        Redirect(c, 302, files.Url("/file.flv"), "this body is not the file");
    });
    httptest::EventLog log;
    log.Attach(Cli);
    Cli.SetURL(Server.Url("/get_video?video_id=1"));
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "FILEDATA");
    EXPECT_EQ(Cli.LocationChangeCurCount(), 1);
    ASSERT_EQ(Cli.RcvdHeader().size(), 3u);
    EXPECT_EQ(Cli.RcvdHeader()[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(Cli.Location(), files.Url("/file.flv"));
    EXPECT_EQ(Cli.DocName(), "file.flv");
    EXPECT_EQ(files.Requests().at(0).Header("Host"), "127.0.0.1:" + files.PortText());
    EXPECT_EQ(log.Folded(), "HeaderBegin HeaderData HeaderEnd DocBegin DocData DocEnd LocationChange HeaderBegin "
                            "HeaderData HeaderEnd DocBegin DocData DocEnd RequestDone");
}

TEST_F(RelocAuthTest, LocationIsFollowedOnlyOnRelocatingStatuses)
{
    Server.On("/final", [](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "F", "HTTP/1.0"); });
    const struct {
        int Status;
        const char* Document;
    } cases[] = {{301, "F"},        {302, "F"},        {303, "F"},        {307, "F"},       {308, "F"},
                 {200, "own body"}, {201, "own body"}, {300, "own body"}, {305, "own body"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Status);
        const std::string path = "/s" + std::to_string(k.Status);
        Server.On(path, [&k](const HttpTestRequest&, HttpTestConnection& c) {
            c.Reply(k.Status, "Any", {"Location: /final"}, "own body", "HTTP/1.0");
        });
        Rcvd.Clear();
        Cli.SetURL(Server.Url(path));
        auto r = RunGet(Cli);
        EXPECT_FALSE(r.Raised) << r.Message;
        EXPECT_EQ(Rcvd.DataString(), k.Document);
        EXPECT_EQ(Cli.LocationChangeCurCount(), std::string(k.Document) == "F" ? 1 : 0);
    }
    // Not with FollowRelocation off: the response stands as it is.
    Rcvd.Clear();
    Cli.SetFollowRelocation(false);
    Cli.SetURL(Server.Url("/s302"));
    ASSERT_FALSE(RunGet(Cli).Raised);
    EXPECT_EQ(Rcvd.DataString(), "own body");
    EXPECT_EQ(Cli.RcvdHeader().at(1), "Location: /final");
}

TEST_F(RelocAuthTest, RelativeAndRootedLocations)
{
    Server.On("/dir/sub/page", [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "file.bin"); });
    Server.On("/dir/sub/file.bin",
              [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "/root.bin#frag"); });
    Server.On("/root.bin",
              [](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "R", "HTTP/1.0"); });
    Cli.SetURL(Server.Url("/dir/sub/page?x=1"));
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "R");
    auto rq = Server.Requests();
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(rq[1].Target, "/dir/sub/file.bin"); // the old query does not carry over
    EXPECT_EQ(rq[2].Target, "/root.bin");         // a fragment is never sent
    EXPECT_EQ(Cli.Location(), Server.Url("/root.bin"));
}

// Each hop counts once, whether the connection was kept or closed between hops: five are
// followed, the sixth fails the request and no relocating answer's body is left as the document.
TEST_F(RelocAuthTest, RelocationChainsOnKeptAndClosedConnections)
{
    Server.On("/hop*", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        const int n = std::stoi(rq.PathOnly().substr(4));
        const int last = std::stoi(rq.Query("last"));
        const bool keep = rq.Query("keep") == "1";
        if (n == last) {
            c.Reply(200, "OK", {keep ? "Connection: keep-alive" : "Connection: close"}, "end", "HTTP/1.0");
        } else {
            Redirect(c, n % 2 ? 301 : 302, "/hop" + std::to_string(n + 1) + "?" + rq.Path.substr(rq.Path.find('?') + 1),
                     "relocating body", keep);
        }
        c.KeepAlive(keep);
    });
    const struct {
        int Hops;
        bool Keep;
        bool Delivered;
    } cases[] = {{3, true, true},  {3, false, true}, {5, true, true},
                 {5, false, true}, {6, true, false}, {6, false, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.Hops) + (k.Keep ? " kept" : " closed"));
        Server.ClearRequests();
        Rcvd.Clear();
        Cli.SetURL(Server.Url("/hop0?last=" + std::to_string(k.Hops) + "&keep=" + (k.Keep ? "1" : "0")));
        auto r = RunGet(Cli);
        EXPECT_FALSE(r.WatchdogFired);
        if (k.Delivered) {
            EXPECT_FALSE(r.Raised) << r.Message;
            EXPECT_EQ(Rcvd.DataString(), "end");
            EXPECT_EQ(Cli.LocationChangeCurCount(), k.Hops);
            EXPECT_EQ(Server.RequestCount(), static_cast<std::size_t>(k.Hops + 1));
        } else {
            EXPECT_TRUE(r.Raised);
            EXPECT_EQ(r.Code, httperrTooManyRelocations);
            EXPECT_EQ(r.Message, "too many relocations (5)");
            EXPECT_EQ(Rcvd.Size(), 0) << Rcvd.DataString();
            EXPECT_EQ(Cli.RcvdCount(), 0) << "the count of a body cut away again";
            EXPECT_EQ(Server.RequestCount(), 6u);
        }
        if (k.Keep) {
            const auto rq = Server.Requests();
            for (const auto& q : rq)
                EXPECT_EQ(q.ConnectionId, rq[0].ConnectionId);
        }
    }

    // A loop ends the same way; a caller may allow more than the limit.
    Server.On("/loop", [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "/loop", "again"); });
    Rcvd.Clear();
    std::vector<int> exceeded;
    Cli.OnLocationChangeExceeded = [&](TObject*, int count, bool& allow) {
        exceeded.push_back(count);
        EXPECT_FALSE(allow);
    };
    Cli.SetURL(Server.Url("/loop"));
    auto r = RunGet(Cli);
    EXPECT_EQ(r.Message, "too many relocations (5)");
    EXPECT_EQ(exceeded, std::vector<int>{6});
    EXPECT_EQ(Rcvd.Size(), 0);

    Cli.OnLocationChangeExceeded = [&](TObject*, int, bool& allow) { allow = true; };
    Cli.SetURL(Server.Url("/hop0?last=7&keep=1"));
    r = RunGet(Cli);
    EXPECT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "end");
}

TEST_F(RelocAuthTest, APostAnsweredByARelocationContinuesAsGet)
{
    TMemoryStream send;
    send.WriteBuffer("a=1", 3);
    send.SetPosition(0);
    Cli.SetSendStream(&send);
    Server.On("/post", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        EXPECT_EQ(rq.Body, "a=1");
        Redirect(c, 302, "/after", "", true);
    });
    Server.On("/after",
              [](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "done", "HTTP/1.0"); });
    Cli.SetURL(Server.Url("/post"));
    ASSERT_TRUE(httptest::RunAsync(Cli, httpPOST));
    auto rq = Server.Requests();
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(rq[0].Method, "POST");
    EXPECT_EQ(rq[1].Method, "GET");
    EXPECT_FALSE(rq[1].HasHeader("Content-Length"));
    EXPECT_EQ(Rcvd.DataString(), "done");
}

TEST_F(RelocAuthTest, RelocationThroughAProxyKeepsTheAbsoluteForm)
{
    Server.On("site-a.example", "/start",
              [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "/rooted"); });
    Server.On("site-a.example", "/rooted", [](const HttpTestRequest&, HttpTestConnection& c) {
        Redirect(c, 302, "http://site-b.example:8081/file");
    });
    Server.On("site-b.example", "/file",
              [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "//site-c.example/last"); });
    Server.On("site-c.example", "/last",
              [](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "C", "HTTP/1.0"); });
    Cli.SetProxy(Server.Address());
    Cli.SetLocationChangeMaxCount(10);
    Cli.SetURL("http://site-a.example/start");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "C");
    auto rq = Server.Requests();
    ASSERT_EQ(rq.size(), 4u);
    EXPECT_EQ(rq[1].Target, "http://site-a.example/rooted");
    EXPECT_EQ(rq[2].Target, "http://site-b.example:8081/file");
    EXPECT_EQ(rq[2].Header("Host"), "site-b.example:8081");
    EXPECT_EQ(rq[3].Target, "http://site-c.example/last");
}

TEST_F(RelocAuthTest, UnusableRelocationsEndTheRequest)
{
    Server.On("/nohost", [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "http:///x"); });
    Cli.SetURL(Server.Url("/nohost"));
    auto r = RunGet(Cli);
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Code, httperrBadResponse);
    EXPECT_EQ(Server.RequestCount(), 1u);

    // A lone CR survives the cutting of header lines into the Location value: following it
    // would write the rest as a header line of the next request.
    Server.ClearRequests();
    Server.On("/cr", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Send("HTTP/1.0 302 Moved\r\nLocation: /next\rX-Injected: yes\r\nContent-Length: 0\r\n\r\n");
    });
    Cli.SetURL(Server.Url("/cr"));
    r = RunGet(Cli);
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Code, httperrBadResponse);
    EXPECT_NE(r.Message.find("control character"), std::string::npos) << r.Message;
    EXPECT_EQ(Server.RequestCount(), 1u);

    // A blank is sent encoded, and the relocation followed.
    Server.ClearRequests();
    Server.On("/blank", [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "/my file.flv"); });
    Cli.SetURL(Server.Url("/blank"));
    r = RunGet(Cli);
    ASSERT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(Server.Requests()[1].Target, "/my%20file.flv");

    Server.On("/tls",
              [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "https://127.0.0.1:1/secure"); });
    Cli.SetURL(Server.Url("/tls"));
    r = RunGet(Cli);
    // Followed: the failure is the connection to the new address, not the scheme.
    EXPECT_TRUE(r.Raised);
    EXPECT_EQ(r.Code, 10061);
    EXPECT_EQ(r.Message, "Connection refused (Error #10061)");
    EXPECT_EQ(Cli.Location(), "https://127.0.0.1:1/secure");
}

TEST_F(RelocAuthTest, BasicCredentialsFromTheAddressAfterAChallenge)
{
    Server.On("/private", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Header("Authorization") == "Basic " + Base64Encode("alice:s3cret"))
            c.Reply(200, "OK", {}, "welcome", "HTTP/1.0");
        else
            c.Reply(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}, "denied", "HTTP/1.0");
    });
    Cli.SetURL("http://alice:s3cret@127.0.0.1:" + Server.PortText() + "/private");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Rcvd.DataString(), "welcome"); // the 401's body was cut away
    auto rq = Server.Requests();
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_FALSE(rq[0].HasHeader("Authorization"));
    EXPECT_EQ(Cli.AuthBasicState(), cw::THttpBasicState::Accepted);

    // Wrong credentials: one retry, then the 401 stands and Get does not raise.
    Server.ClearRequests();
    Rcvd.Clear();
    Cli.SetURL("http://alice:wrong@127.0.0.1:" + Server.PortText() + "/private");
    r = RunGet(Cli);
    EXPECT_FALSE(r.Raised);
    EXPECT_EQ(Cli.StatusCode(), 401);
    EXPECT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(Rcvd.DataString(), "denied");

    // Never answered with httpoNoBasicAuth.
    Server.ClearRequests();
    Cli.SetOptions({httpoNoBasicAuth});
    r = RunGet(Cli);
    EXPECT_FALSE(r.Raised);
    EXPECT_EQ(Cli.StatusCode(), 401);
    EXPECT_EQ(Server.RequestCount(), 1u);

    // Pre-set: the first request carries the credentials, even with httpoNoBasicAuth.
    Server.ClearRequests();
    Cli.SetServerAuth(httpAuthBasic);
    Cli.SetURL("http://127.0.0.1:" + Server.PortText() + "/private");
    Cli.SetUsername("alice");
    Cli.SetPassword("s3cret");
    r = RunGet(Cli);
    EXPECT_FALSE(r.Raised);
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Server.RequestCount(), 1u);
}

TEST_F(RelocAuthTest, CredentialsStayWithTheServerTheyWereGivenFor)
{
    // The first server asks for Basic credentials, takes them, and sends the client to
    // another server, which asks too: neither unasked nor on its challenge may it get them.
    cwtest::HttpTestServer other;
    other.On("/file", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"other\""}, "no", "HTTP/1.0");
    });
    const std::string elsewhere = other.Url("/file");
    Server.On("/private", [elsewhere](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Header("Authorization") == "Basic " + Base64Encode("alice:s3cret"))
            Redirect(c, 302, elsewhere);
        else
            c.Reply(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}, "denied", "HTTP/1.0");
    });
    Cli.SetURL("http://alice:s3cret@127.0.0.1:" + Server.PortText() + "/private");
    auto r = RunGet(Cli);
    EXPECT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Cli.StatusCode(), 401);
    EXPECT_EQ(Server.RequestCount(), 2u);
    auto rq = other.Requests();
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_FALSE(rq[0].HasHeader("Authorization"));

    // Given beforehand for the first server, the same holds; a relocation that stays on the
    // first server keeps them.
    Server.ClearRequests();
    other.ClearRequests();
    Server.On("/stay", [](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, "/private"); });
    Cli.SetServerAuth(httpAuthBasic);
    Cli.SetUsername("alice");
    Cli.SetPassword("s3cret");
    Cli.SetURL(Server.Url("/stay"));
    r = RunGet(Cli);
    EXPECT_EQ(Cli.StatusCode(), 401);
    rq = Server.Requests();
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_TRUE(rq[1].HasHeader("Authorization"));
    rq = other.Requests();
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_FALSE(rq[0].HasHeader("Authorization"));
}

TEST_F(RelocAuthTest, ProxyBasicAuthentication)
{
    Server.On("www.example.com", "/page", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Header("Proxy-Authorization") == "Basic " + Base64Encode("pu:pp"))
            c.Reply(200, "OK", {}, "via proxy", "HTTP/1.0");
        else
            c.Reply(407, "Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"p\""}, "", "HTTP/1.0");
    });
    Cli.SetProxy(Server.Address());
    Cli.SetProxyUsername("pu");
    Cli.SetProxyPassword("pp");
    Cli.SetURL("http://www.example.com/page");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "via proxy");
    EXPECT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(Cli.ProxyAuthBasicState(), cw::THttpBasicState::Accepted);
}

TEST_F(RelocAuthTest, NtlmHandshakeWithTheServerOnOneConnection)
{
    NtlmScript script;
    Server.On("/ntlm", [&](const HttpTestRequest& rq, HttpTestConnection& c) { script(rq, c); });
    Cli.SetURL("http://User:Password@127.0.0.1:" + Server.PortText() + "/ntlm");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Cli.StatusCode(), 200);
    EXPECT_EQ(Rcvd.DataString(), "secret");
    ASSERT_EQ(script.Connections.size(), 3u);
    // Negotiate and authenticate must travel on the same connection.
    EXPECT_EQ(script.Connections[1], script.Connections[2]);
    auto rq = Server.Requests();
    EXPECT_EQ(rq[1].Header("Connection"), "Keep-alive");
    EXPECT_EQ(rq[1].Header("Authorization"), "NTLM " + NtlmGetMessage1());
    EXPECT_EQ(Hex(Field(script.Type3, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Cli.AuthNTLMState(), cw::THttpNtlmState::Accepted);
}

TEST_F(RelocAuthTest, NtlmHandshakeWithTheProxy)
{
    NtlmScript script;
    script.Status = 407;
    script.ChallengeHeader = "Proxy-Authenticate";
    script.AuthHeader = "Proxy-Authorization";
    Server.On("www.example.com", "/p", [&](const HttpTestRequest& rq, HttpTestConnection& c) { script(rq, c); });
    Cli.SetProxy(Server.Address());
    Cli.SetProxyUsername("User");
    Cli.SetProxyPassword("Password");
    Cli.SetURL("http://www.example.com/p");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "secret");
    EXPECT_EQ(Server.Requests().at(1).Header("Proxy-Connection"), "Keep-alive");
    EXPECT_EQ(Cli.ProxyAuthNTLMState(), cw::THttpNtlmState::Accepted);
}

TEST_F(RelocAuthTest, ARefusedOrMalformedNtlmChallengeEndsWith401)
{
    for (std::string bad : {std::string("!!!!"), Base64Encode("NTLMSSP"), Base64Encode(std::string(40, '\xff'))}) {
        NtlmScript script;
        script.BadChallenge = bad;
        Server.On("/ntlm", [&](const HttpTestRequest& rq, HttpTestConnection& c) { script(rq, c); });
        Cli.SetURL("http://User:Password@127.0.0.1:" + Server.PortText() + "/ntlm");
        auto r = RunGet(Cli, 5000);
        EXPECT_FALSE(r.WatchdogFired);
        EXPECT_FALSE(r.Raised);
        EXPECT_EQ(Cli.StatusCode(), 401);
        EXPECT_EQ(script.Connections.size(), 2u);
        EXPECT_EQ(Cli.State(), httpReady);
    }
    // Wrong password: the authenticate message is refused and the request ends.
    NtlmScript script;
    Server.On("/ntlm", [&](const HttpTestRequest& rq, HttpTestConnection& c) { script(rq, c); });
    Cli.SetURL("http://User:Wrong@127.0.0.1:" + Server.PortText() + "/ntlm");
    auto r = RunGet(Cli, 5000);
    EXPECT_FALSE(r.Raised);
    EXPECT_EQ(Cli.StatusCode(), 401);
    EXPECT_EQ(script.Connections.size(), 3u);
    EXPECT_EQ(Cli.AuthNTLMState(), cw::THttpNtlmState::Idle);
}

TEST_F(RelocAuthTest, AServerThatClosesAfterARelocationOnAKeptConnection)
{
    // It promised keep-alive, then closed: the relocated request goes out on a new connection.
    Server.On("/first", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(302, "Found", {"Location: /second", "Connection: keep-alive"}, "", "HTTP/1.0");
        c.Close();
    });
    Server.On("/second",
              [](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "second", "HTTP/1.0"); });
    Cli.SetURL(Server.Url("/first"));
    std::string trace;
    Cli.OnDebugDisplay = [&](TObject*, const std::string& m) { trace += m + "\n"; };
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message << "\n" << trace;
    EXPECT_EQ(Rcvd.DataString(), "second");
    auto rq = Server.Requests();
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_NE(rq[0].ConnectionId, rq[1].ConnectionId);
}

TEST_F(RelocAuthTest, ARelocationWhoseBodyEndsWithTheCloseLeavesNoCountBehind)
{
    // No length: the relocating response's body runs to the close. Its bytes must not count
    // towards the document at the new address, which would otherwise end short.
    Server.On("/moved", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Send("HTTP/1.0 307 Temporary Redirect\r\nLocation: /file\r\n\r\nmoved over there");
        c.Close();
    });
    const std::string file = "FILEDATA-0123456789-abcdefghij";
    Server.On("/file",
              [&](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, file, "HTTP/1.0"); });
    Cli.SetURL(Server.Url("/moved"));
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), file);
    EXPECT_EQ(Cli.RcvdCount(), static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(Cli.StatusCode(), 200);
}

// Every relative form of Location is resolved against the address that drew the answer, as
// RFC 3986 resolves references: a query alone keeps the whole path, dot segments go (from
// absolute addresses too), the fragment never goes out, and an address without a path asks
// for "/".
TEST_F(RelocAuthTest, LocationsAreResolvedAsReferences)
{
    Server.OnAny([](const HttpTestRequest&, HttpTestConnection& c) { c.Reply(200, "OK", {}, "landed", "HTTP/1.0"); });
    const std::string self = "127.0.0.1:" + Server.PortText();
    const struct {
        std::string Location;
        std::string Target; // of the request that follows it (below /cN)
    } cases[] = {
        {"?id=1&t=2", "/dir/page.php?id=1&t=2"},
        {"../x", "/x"},
        {"./x", "/dir/x"},
        {"x?y=1#frag", "/dir/x?y=1"},
        {"#frag", "/dir/page.php?id=1"},
        {"", "/dir/page.php?id=1"},
        {"sub/./a/../b", "/dir/sub/b"},
    };
    const struct {
        std::string Location;
        std::string Target; // absolute on this server
    } rooted[] = {
        {"/a/./b/../c", "/a/c"},
        {"../../../../x", "/x"},
        {"//" + self + "/other/../x", "/x"},
        {"http://" + self + "/p/./q/../r#f", "/p/r"},
        {"HTTP://" + self, "/"},
        {"http://" + self + "?x=1", "/?x=1"},
    };
    int n = 0;
    auto follow = [&](const std::string& location, const std::string& expected, bool underCase) {
        SCOPED_TRACE("Location: " + location);
        const std::string base = "/c" + std::to_string(++n);
        // The first request for the page relocates; a relocation back to it lands.
        auto first = std::make_shared<std::atomic<bool>>(true);
        Server.On(base + "/dir/page.php", [location, first](const HttpTestRequest&, HttpTestConnection& c) {
            if (first->exchange(false))
                Redirect(c, 302, location);
            else
                c.Reply(200, "OK", {}, "landed", "HTTP/1.0");
        });
        Server.ClearRequests();
        Rcvd.Clear();
        Cli.SetURL(Server.Url(base + "/dir/page.php?id=1"));
        auto r = RunGet(Cli);
        EXPECT_FALSE(r.Raised) << r.Message;
        EXPECT_EQ(Rcvd.DataString(), "landed");
        ASSERT_EQ(Server.RequestCount(), 2u);
        EXPECT_EQ(Server.Requests()[1].Target, (underCase ? base : std::string()) + expected);
        EXPECT_EQ(Server.Requests()[1].Header("Host"), self);
    };
    for (const auto& k : cases)
        follow(k.Location, k.Target, true);
    for (const auto& k : rooted)
        follow(k.Location, k.Target, false);

    // Through a proxy the resolved address goes on the request line whole.
    Server.On("site-a.example", "/n/page.php", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Query("t").empty())
            Redirect(c, 302, "?id=1&t=2");
        else
            c.Reply(200, "OK", {}, "landed", "HTTP/1.0");
    });
    Server.ClearRequests();
    Rcvd.Clear();
    Cli.SetProxy(Server.Address());
    Cli.SetURL("http://site-a.example/n/page.php?id=1");
    auto r = RunGet(Cli);
    EXPECT_FALSE(r.Raised) << r.Message;
    ASSERT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(Server.Requests()[1].Target, "http://site-a.example/n/page.php?id=1&t=2");
}

// A Location that is no web address is not followed anywhere: not as a path on this server,
// not handed to the proxy.
TEST_F(RelocAuthTest, RelocationsToOtherSchemesEndTheRequest)
{
    const std::string locations[] = {"ftp://files.example/pub/clip.flv",
                                     "file:///etc/passwd",
                                     "FILE:/etc/passwd",
                                     "mailto:someone@example.com",
                                     "javascript:alert(1)",
                                     "data:text/html,hi",
                                     "x-unknown:whatever"};
    for (const bool proxy : {false, true}) {
        for (const auto& location : locations) {
            SCOPED_TRACE(location + (proxy ? " (proxy)" : ""));
            Server.On("/other",
                      [location](const HttpTestRequest&, HttpTestConnection& c) { Redirect(c, 302, location); });
            Server.ClearRequests();
            Cli.SetProxy(proxy ? Server.Address() : std::string());
            Cli.SetURL(proxy ? "http://site-a.example/other" : Server.Url("/other"));
            auto r = RunGet(Cli);
            EXPECT_TRUE(r.Raised);
            EXPECT_EQ(r.Message, "relocation to an unsupported address");
            EXPECT_EQ(r.Code, httperrInvalidRequest);
            EXPECT_EQ(Server.RequestCount(), 1u);
            EXPECT_EQ(Cli.LocationChangeCurCount(), 0);
            EXPECT_EQ(Cli.State(), httpReady);
        }
    }
}

// Proxy credentials belong to the configured proxy: a 407 from anyone else (an origin server,
// over http or https, with no proxy in use) is just that answer's status. And when the proxy
// itself refuses the tunnel, the failure names it.
TEST_F(RelocAuthTest, ProxyCredentialsGoOnlyToTheConfiguredProxy)
{
    const struct {
        const char* Scheme;
        std::string Answer;
    } answers[] = {
        {"Basic", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                  "Content-Length: 0\r\n\r\n"},
        {"NTLM",
         "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"}};
    for (const bool tls : {false, true}) {
        if (tls && !cwtest::TlsTestPki::Get().Ready())
            continue;
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + a.Scheme);
            const std::string& answer = a.Answer;
            std::mutex lock;
            std::vector<std::string> heads;
            auto record = [&](const std::string& head) {
                std::lock_guard<std::mutex> hold(lock);
                heads.push_back(head);
            };
            cwtest::ScriptedPeer::Script script;
            if (tls) {
                script = cwtest::TlsServerScript([&](SSL* ssl, int) {
                    std::string head;
                    char c;
                    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1)
                        head += c;
                    record(head);
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                    SSL_shutdown(ssl);
                });
            } else {
                script = [&](int fd) {
                    record(cwtest::RecvUntil(fd, "\r\n\r\n"));
                    cwtest::SendAll(fd, answer);
                    ::shutdown(fd, SHUT_WR);
                    cwtest::RecvUntilClosed(fd);
                };
            }
            cwtest::ScriptedPeer origin(script, 3);
            THttpCli cli;
            TMemoryStream rcvd;
            cli.SetRcvdStream(&rcvd);
            cli.SetProxyUsername("User");
            cli.SetProxyPassword("Password");
            cli.SetProxyAuth(httpAuthBasic);
            cli.SetURL(std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + origin.PortStr() + "/file");
            auto r = RunGet(cli, 10000);
            EXPECT_FALSE(r.Raised) << r.Message;
            EXPECT_EQ(cli.StatusCode(), 407);
            EXPECT_EQ(cli.FailureText(), "");
            std::lock_guard<std::mutex> hold(lock);
            ASSERT_EQ(heads.size(), 1u);
            EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos) << heads[0];
        }
    }

    // The proxy refuses the tunnel after the credentials: its own words, with its address.
    for (const bool portInProxy : {false, true}) {
        SCOPED_TRACE(portInProxy ? "Proxy host:port" : "Proxy and ProxyPort");
        cwtest::ScriptedPeer proxy(
            [](int fd) {
                cwtest::RecvUntil(fd, "\r\n\r\n");
                cwtest::SendAll(fd, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                    "realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
                ::shutdown(fd, SHUT_WR);
                cwtest::RecvUntilClosed(fd);
            },
            3);
        THttpCli cli;
        cli.SetProxy(portInProxy ? "127.0.0.1:" + proxy.PortStr() : std::string("127.0.0.1"));
        cli.SetProxyPort(portInProxy ? std::string("3128") : proxy.PortStr());
        cli.SetProxyUsername("pu");
        cli.SetProxyPassword("pp");
        cli.SetURL("https://video.example/clip.mp4");
        auto r = RunGet(cli, 10000);
        EXPECT_TRUE(r.Raised);
        EXPECT_EQ(r.Code, httperrProxyRefused);
        EXPECT_EQ(r.Message, "the proxy 127.0.0.1:" + proxy.PortStr() + " answered 407 Proxy Authentication Required");
        EXPECT_EQ(proxy.Accepted(), 2);
    }
}

// A server that says it keeps each connection and closes it as soon as the next request
// arrives: every hop of the chain is sent once more on a new connection.
TEST_F(RelocAuthTest, EveryHopMayRetryOnAFreshConnection)
{
    std::mutex lock;
    std::vector<std::string> lines; // request lines, "(dropped)" after those closed unanswered
    cwtest::ScriptedPeer server(
        [&](int fd) {
            const std::string head = cwtest::RecvUntil(fd, "\r\n\r\n");
            const std::string line = head.substr(0, head.find("\r\n"));
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
            if (line.rfind("GET /hop3 ", 0) == 0) {
                cwtest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nend");
                return;
            }
            const int hop = line.size() > 8 ? line[8] - '0' : 0;
            cwtest::SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(hop + 1) +
                                    "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
            const std::string next = cwtest::RecvUntil(fd, "\r\n\r\n");
            lines.push_back(next.substr(0, next.find("\r\n")) + " (dropped)");
        },
        8);
    Cli.SetRequestVer("1.1");
    Cli.SetURL("http://127.0.0.1:" + server.PortStr() + "/hop0");
    auto r = RunGet(Cli);
    ASSERT_FALSE(r.Raised) << r.Message;
    EXPECT_EQ(Rcvd.DataString(), "end");
    EXPECT_EQ(Cli.LocationChangeCurCount(), 3);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"GET /hop0 HTTP/1.1", "GET /hop1 HTTP/1.1 (dropped)", "GET /hop1 HTTP/1.1",
                                        "GET /hop2 HTTP/1.1 (dropped)", "GET /hop2 HTTP/1.1",
                                        "GET /hop3 HTTP/1.1 (dropped)", "GET /hop3 HTTP/1.1"}));
    EXPECT_EQ(server.Accepted(), 4);
}

// A chunked relocation whose trailer section comes in later packets: the next request goes out
// on the kept connection only after the body's last empty line, and no trailer line is taken
// for the start of the next answer.
TEST_F(RelocAuthTest, AChunkedRelocationEndsWithItsTrailerBeforeTheNextRequest)
{
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: /file\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmove\r\n";
    const struct {
        const char* Name;
        std::string First;
        std::string Later;
    } cases[] = {
        {"the second trailer field later", head + "0\r\nX-A: 1\r\n", "X-B: 2\r\n\r\n"},
        {"the whole trailer later", head + "0\r\n", "X-A: 1\r\nX-B: 2\r\n\r\n"},
        {"the last empty line later", head + "0\r\nX-A: 1\r\nX-B: 2\r\n", "\r\n"},
        {"no trailer, the empty line later", head + "0\r\n", "\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        std::string second;
        bool early = false;
        int accepted = 0;
        httptest::GetOutcome r;
        {
            cwtest::ScriptedPeer server([&](int fd) {
                cwtest::RecvUntil(fd, "\r\n\r\n");
                cwtest::SendAll(fd, k.First);
                cwtest::SleepMs(200);
                char c;
                early = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
                cwtest::SendAll(fd, k.Later);
                second = cwtest::RecvUntil(fd, "\r\n\r\n");
                cwtest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfile");
            });
            Rcvd.Clear();
            Cli.SetRequestVer("1.1");
            Cli.SetURL("http://127.0.0.1:" + server.PortStr() + "/start");
            r = RunGet(Cli, 10000);
            accepted = server.Accepted();
        }
        EXPECT_FALSE(r.Raised) << r.Message;
        EXPECT_EQ(Rcvd.DataString(), "file");
        EXPECT_FALSE(early) << "the next request went out before the trailer's end";
        EXPECT_EQ(second.substr(0, second.find("\r\n")), "GET /file HTTP/1.1");
        EXPECT_EQ(accepted, 1);
    }
}

// The item's jar on the client: a cookie set by a relocating answer goes with the next hop
// when that hop is its host, never to another host (127.0.0.1 and localhost are two), a Secure
// one never over http, and no trace shows a cookie's value.
TEST_F(RelocAuthTest, CookiesTravelWithTheirHostOnlyAcrossRelocations)
{
    const std::string ip = "http://127.0.0.1:" + Server.PortText();
    const std::string named = "http://localhost:" + Server.PortText();
    Server.On("/login", [&](const HttpTestRequest& rq, HttpTestConnection& c) {
        c.Reply(302, "Found", {"Set-Cookie: hop=s3cr3t; Path=/", "Location: " + rq.Query("next")}, "", "HTTP/1.0");
    });
    Server.On("/members", [](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Header("Cookie").find("hop=s3cr3t") == std::string::npos)
            c.Reply(403, "Forbidden", {}, "no session", "HTTP/1.0");
        else
            c.Reply(200, "OK", {}, "welcome", "HTTP/1.0");
    });
    struct Row {
        const char* What;
        std::vector<TCookie> Lent; // in the jar before the request
        std::string Url;
        int Status;
        std::vector<std::string> CookiesSent; // the Cookie line of each request, in order
    } rows[] = {
        {"a cookie set by a relocation is sent by the next hop", {}, ip + "/login?next=/members", 200,
         {"", "hop=s3cr3t"}},
        {"... but not when the next hop is another host", {}, ip + "/login?next=" + named + "/members", 403,
         {"", ""}},
        {"a Secure cookie stays off http; a fixed Cookie goes first",
         {TCookie{"sec", "1", "127.0.0.1", "/", 0, false, true, true}, TCookie{"plain", "2", "127.0.0.1", "/"}},
         ip + "/members", 403, {"fixed=0; plain=2"}},
        {"a lent session opens the members' page", {TCookie{"hop", "s3cr3t", "localhost", "/"}}, named + "/members",
         200, {"hop=s3cr3t"}},
    };
    for (const Row& r : rows) {
        Server.ClearRequests();
        TCookieJar jar;
        for (const TCookie& c : r.Lent)
            ASSERT_TRUE(jar.Add(c)) << r.What;
        Cli.SetCookieJar(&jar);
        Cli.SetCookie(r.Lent.size() == 2 ? "fixed=0" : "");
        std::string trace;
        Cli.OnDebugDisplay = [&trace](TObject*, const std::string& line) { trace += line + "\n"; };
        Cli.SetURL(r.Url);
        Rcvd.SetSize(0);
        const auto got = RunGet(Cli);
        Cli.OnDebugDisplay = nullptr;
        Cli.SetCookieJar(nullptr);
        EXPECT_EQ(Cli.StatusCode(), r.Status) << r.What << " " << got.Message;
        std::vector<std::string> sent;
        for (const HttpTestRequest& rq : Server.Requests())
            sent.push_back(rq.Header("Cookie"));
        EXPECT_EQ(sent, r.CookiesSent) << r.What;
        EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << r.What;
        EXPECT_NE(trace.find("header lines to send"), std::string::npos) << r.What;
    }
}
