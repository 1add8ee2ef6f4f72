// A bounded random loop over the response path: a server answers every request with a mangled
// response (flipped bytes, cut off anywhere, random status lines, lengths, chunk sizes,
// relocations and authentication challenges, over-long lines), sent in random pieces, and
// closes. Whatever arrives, each Get must end with the component ready, exactly one
// OnRequestDone, no hang, and (in the sanitizer build) no memory error.
//
// CW_FUZZ_ITERATIONS and CW_FUZZ_SEED change the number of rounds and the seed.

#include "HttpTestUtil.h"
#include "support/HttpTestServer.h"
#include "support/MessageBoxRecorder.h"

#include "net/http/Base64.h"
#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>

using namespace cw;
using cwtest::HttpTestConnection;
using cwtest::HttpTestRequest;

namespace {

class ResponseFuzzer {
public:
    explicit ResponseFuzzer(unsigned seed) : FRng(seed) {}

    // One mangled response and how to cut it into pieces.
    std::string Next()
    {
        std::lock_guard<std::mutex> lock(FLock);
        std::string r = Seed();
        int mutations = Pick(0, 4);
        for (int i = 0; i < mutations; ++i)
            Mutate(r);
        return r;
    }
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(FRng); }
    std::mutex& Lock() { return FLock; }

private:
    std::string RandomBytes(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(Pick(0, 255));
        return s;
    }

    std::string StatusLine()
    {
        static const char* const versions[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/1.", "HTTP/2", "http/1.1", ""};
        static const char* const codes[] = {"200", "204", "206", "301", "302", "303", "304", "307", "401", "404",
                                            "407", "500", "100", "101", "999", "-12", "2x0", "",    "0"};
        std::string s = versions[Pick(0, 5)];
        s += Pick(0, 5) ? " " : "";
        s += codes[Pick(0, 18)];
        s += Pick(0, 3) ? " Reason" : "";
        return s;
    }

    std::string Field()
    {
        switch (Pick(0, 14)) {
        case 0:
            return "Content-Length: " + std::to_string(Pick(0, 3000));
        case 1: {
            static const char* const bad[] = {"-1", "abc", "99999999999999999999", "", " 12 ", "1e3", "0x10"};
            return std::string("Content-Length:") + bad[Pick(0, 6)];
        }
        case 2:
            return "Transfer-Encoding: chunked";
        case 3:
            return "Connection: " + std::string(Pick(0, 1) ? "keep-alive" : "close");
        case 4: {
            static const char* const loc[] = {"/next",
                                              "next.html",
                                              "http://other.example/f",
                                              "http:///nohost",
                                              "https://s.example/",
                                              "//cdn.example/x",
                                              "",
                                              "http://:80/",
                                              "../../up?x#y",
                                              "http://u:p@h.example:99/z"};
            return "Location: " + std::string(loc[Pick(0, 9)]);
        }
        case 5:
            return "WWW-Authenticate: NTLM " + (Pick(0, 1) ? Base64Encode(Ntlm2()) : RandomBase64());
        case 6:
            return "WWW-Authenticate: Basic realm=\"x\"";
        case 7:
            return "Proxy-Authenticate: NTLM " + RandomBase64();
        case 8:
            return "Content-Range: bytes " + std::to_string(Pick(0, 9)) + "-" + std::to_string(Pick(0, 99)) + "/100";
        case 9:
            return "Content-Type: text/html";
        case 10:
            return "Set-Cookie: a=" + std::to_string(Pick(0, 9));
        case 11:
            return "X-Long: " + std::string(static_cast<size_t>(Pick(8000, 20000)), 'L');
        case 12:
            return "Content-Encoding: identity";
        case 13:
            return RandomBytes(Pick(0, 40));
        default:
            return "Proxy-Connection: keep-alive";
        }
    }

    std::string RandomBase64() { return Base64Encode(RandomBytes(Pick(0, 80))); }

    // A challenge message with random names and descriptors.
    std::string Ntlm2()
    {
        std::string m = std::string("NTLMSSP\0\x02\0\0\0", 12) + RandomBytes(Pick(0, 60));
        return m;
    }

    std::string Body(bool chunked)
    {
        std::string body = RandomBytes(Pick(0, 3000));
        if (!chunked)
            return body;
        if (Pick(0, 3) == 0) {
            // Bogus sizes and extensions.
            static const char* const sizes[] = {"zz", "FFFFFFFFFFFFFFFFFFFF", "-5", "5;ext=\"x\"", "", "0"};
            return std::string(sizes[Pick(0, 5)]) + "\r\n" + body + "\r\n0\r\n\r\n";
        }
        return HttpTestConnection::Chunked(body, static_cast<size_t>(Pick(1, 700)));
    }

    std::string Seed()
    {
        if (Pick(0, 20) == 0)
            return RandomBytes(Pick(0, 500));
        if (Pick(0, 20) == 0)
            return "<HTML>" + RandomBytes(Pick(0, 300));
        std::string r;
        if (Pick(0, 8) == 0)
            r += "HTTP/1.1 100 Continue\r\n\r\n";
        r += StatusLine() + "\r\n";
        bool chunked = false;
        int fields = Pick(0, 8);
        for (int i = 0; i < fields; ++i) {
            std::string f = Field();
            chunked = chunked || f == "Transfer-Encoding: chunked";
            r += f + (Pick(0, 10) ? "\r\n" : "\n");
        }
        r += "\r\n";
        r += Body(chunked);
        return r;
    }

    void Mutate(std::string& r)
    {
        if (r.empty())
            return;
        size_t at = static_cast<size_t>(Pick(0, static_cast<int>(r.size()) - 1));
        switch (Pick(0, 4)) {
        case 0:
            r[at] = static_cast<char>(Pick(0, 255));
            break;
        case 1:
            r.resize(at);
            break;
        case 2:
            r.insert(at, RandomBytes(Pick(1, 20)));
            break;
        case 3:
            r.insert(at, Pick(0, 1) ? "\r\n" : "\n");
            break;
        default:
            r.erase(at, static_cast<size_t>(Pick(1, 50)));
            break;
        }
    }

    std::mt19937 FRng;
    std::mutex FLock;
};

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

} // namespace

TEST(ResponseFuzz, AnyAnswerEndsTheRequestCleanly)
{
    const int iterations = EnvInt("CW_FUZZ_ITERATIONS", 400);
    const unsigned seed = static_cast<unsigned>(EnvInt("CW_FUZZ_SEED", 20261207));
    ResponseFuzzer fuzz(seed);
    cwtest::MessageBoxRecorder boxes;
    cwtest::HttpTestServer server;
    server.OnAny([&](const HttpTestRequest&, HttpTestConnection& c) {
        std::string response = fuzz.Next();
        int pieces;
        {
            std::lock_guard<std::mutex> lock(fuzz.Lock());
            pieces = fuzz.Pick(1, 6);
        }
        size_t step = response.size() / static_cast<size_t>(pieces) + 1;
        c.SendSlowly(response, step, 1);
    });

    THttpCli cli;
    TMemoryStream rcvd;
    cli.SetRcvdStream(&rcvd);
    // Every host goes to the fuzzing server, so relocations never leave the machine.
    cli.SetProxy(server.Address());
    int done = 0;
    cli.OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t) { ++done; };
    // Handlers that read what they are given, as a real program would.
    std::size_t seen = 0;
    cli.OnHeaderData = [&](TObject*) { seen += cli.RcvdHeader().empty() ? 0 : cli.RcvdHeader().back().size(); };
    cli.OnDocData = [&](TObject*, const char* p, int n) {
        for (int i = 0; i < n; ++i)
            seen += static_cast<unsigned char>(p[i]) == 0xFF;
    };

    // The component's own trace of the round, shown when a round fails.
    std::string trace;
    cli.OnDebugDisplay = [&](TObject*, const std::string& msg) {
        if (trace.size() < 20000)
            trace += msg.substr(0, 300) + "\n";
    };

    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        trace.clear();
        rcvd.Clear();
        cli.SetURL(i % 3 == 0 ? "http://User:Password@fuzz.example/page"
                              : "http://fuzz.example/v?i=" + std::to_string(i));
        int before = done;
        auto r = httptest::RunGet(cli, 15000);
        ASSERT_FALSE(r.WatchdogFired) << "request hung";
        ASSERT_EQ(cli.State(), httpReady);
        ASSERT_EQ(done, before + 1) << "OnRequestDone must fire exactly once\n" << trace;
        if (!r.Raised) {
            EXPECT_TRUE(cli.StatusCode() == 0 || (cli.StatusCode() >= 100 && cli.StatusCode() < 400) ||
                        cli.StatusCode() == 401 || cli.StatusCode() == 407)
                << cli.StatusCode();
        }
    }
    EXPECT_EQ(boxes.Count(), 0u);
}
