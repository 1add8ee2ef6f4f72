// Relocations (absolute, rooted and relative Location values, direct and through a proxy, the
// limit) and the Basic and NTLM retries for server and proxy.

#include "HttpTestUtil.h"
#include "NtlmTestUtil.h"
#include "support/HttpTestServer.h"
#include "support/MessageBoxRecorder.h"

#include "net/http/Base64.h"
#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <cstring>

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
    } cases[] = {{301, "F"}, {302, "F"}, {303, "F"}, {307, "F"}, {308, "F"},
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
    } cases[] = {{3, true, true},  {3, false, true},  {5, true, true},
                 {5, false, true}, {6, true, false},  {6, false, false}};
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
