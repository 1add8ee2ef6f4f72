// Transfers that break, resume and fail, through the download window against real peers: a
// connection cut in the middle of the file is continued with a Range request and the file comes
// out byte for byte; servers that ignore the range, answer 416 or changed the file between two
// runs make the transfer start over; a file is under its final name only when it is complete;
// Stop leaves the .part and the next run continues it; every failure is a line with its reason.

#include "DownloadWindowSupport.h"
#include "support/ExternalServers.h"
#include "support/SocketPeers.h"

#include <QLabel>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using cwtest::HttpTestConnection;
using cwtest::HttpTestRequest;
using cwtest::VideoSites;

namespace {

// A file served with Range support. Answer number i (from 0) sends at most Cuts[i] body bytes
// and then closes the connection (Reset[i]: resets it); past the list, answers are whole.
// StallAt: after that many bytes of the whole file the server goes quiet until the client
// leaves. IgnoreRange: always the whole file with 200. RangeStatus: answer a Range with this
// status instead (416).
struct ServedFile {
    std::mutex Lock;
    std::string Body;
    std::string ETag = "\"v1\"";
    std::vector<std::size_t> Cuts;
    std::size_t StallAt = std::string::npos;
    bool IgnoreRange = false;
    int RangeStatus = 0;
    std::atomic<int> Answers{0};

    void Answer(const HttpTestRequest& rq, HttpTestConnection& c)
    {
        std::unique_lock<std::mutex> lock(Lock);
        const int i = Answers++;
        const std::string range = rq.Header("Range");
        std::size_t from = 0;
        std::string head;
        if (!range.empty() && !IgnoreRange) {
            if (RangeStatus != 0) {
                lock.unlock();
                c.Reply(RangeStatus, "Range Not Satisfiable", {}, "no such range", "HTTP/1.0");
                return;
            }
            from = std::stoull(range.substr(6));
            head = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                   std::to_string(Body.size() - 1) + "/" + std::to_string(Body.size()) + "\r\n";
        } else {
            head = "HTTP/1.0 200 OK\r\n";
        }
        head += "ETag: " + ETag + "\r\nContent-Length: " + std::to_string(Body.size() - from) + "\r\n\r\n";
        std::string rest = Body.substr(from);
        std::size_t send = rest.size();
        bool reset = false;
        if (static_cast<std::size_t>(i) < Cuts.size())
            send = std::min(send, Cuts[static_cast<std::size_t>(i)]), reset = i % 2 == 1;
        const bool stall = StallAt != std::string::npos && from <= StallAt;
        if (stall)
            send = std::min(send, StallAt - from);
        lock.unlock();
        c.Send(head + rest.substr(0, send));
        if (stall)
            c.WaitForClientClose(30000);
        else if (send < rest.size())
            reset ? c.Reset() : c.Close();
    }
};

class Resume : public dltest::SiteRunTest {
protected:
    std::shared_ptr<ServedFile> Serve(const std::string& id, const std::string& title, std::size_t size)
    {
        VideoSites::YoutubeVideo v;
        v.Title = title;
        Sites.Youtube(id, v);
        auto file = std::make_shared<ServedFile>();
        file->Body = VideoSites::FileBody(id, size);
        Server.On(VideoSites::FileHost, "/yt/" + id + "/",
                  [file](const HttpTestRequest& rq, HttpTestConnection& c) { file->Answer(rq, c); });
        return file;
    }
    // The Range header of each request for the file of id, in order ("" for none).
    std::vector<std::string> Ranges(const std::string& id)
    {
        std::vector<std::string> out;
        for (auto& rq : Sites.RequestsTo(VideoSites::FileHost))
            if (rq.PathOnly() == "/yt/" + id + "/")
                out.push_back(rq.Header("Range"));
        return out;
    }
    static void Quick(dltest::WindowRun& run) { run.Window().SetRetryDelays({20, 20, 20, 20, 20}); }
    bool Exists(const std::string& name) const { return dltest::ReadFile(Out(name)) != "<missing>"; }
};

} // namespace

TEST_F(Resume, ACutConnectionIsContinuedAndTheFileIsRenamedOnlyWhenWhole)
{
    auto file = Serve("cut", "Cut", 300000);
    file->Cuts = {70000, 50000};
    dltest::WindowRun run({VideoSites::YoutubeAddress("cut")}, cw::jmDownload, Owner);
    // Pauses long enough to look at the window while it waits.
    run.Window().SetRetryDelays({600, 600, 600, 600, 600});
    std::vector<std::string> waiting;
    bool finalSeenEarly = false;
    std::int64_t partWhileWaiting = -1;
    run.During([&] {
        const std::string label = run.Text("lFileName");
        if (label.rfind("Connection lost", 0) == 0 && (waiting.empty() || waiting.back() != label)) {
            waiting.push_back(label);
            finalSeenEarly |= Exists("Cut.flv");
            partWhileWaiting = cw::RegularFileSize(Out("Cut.flv.part"));
        }
        return false;
    });
    run.Run(30000);
    ASSERT_FALSE(run.WatchdogFired);
    EXPECT_EQ(file->Body, dltest::ReadFile(Out("Cut.flv")));
    EXPECT_FALSE(Exists("Cut.flv.part"));
    EXPECT_FALSE(Exists("Cut.flv.part.meta"));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=70000-", "bytes=120000-"}), Ranges("cut"));
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ("Connection lost, retrying in 1 s (1/5) ...", waiting.front());
    EXPECT_FALSE(finalSeenEarly);
    EXPECT_GT(partWhileWaiting, 0);
    EXPECT_EQ(300000, run.Window().ProgressPosition());
    EXPECT_EQ(300000, run.Window().ProgressMaximum());
    EXPECT_EQ(0u, Boxes.Count());
}

TEST_F(Resume, ServersThatDoNotContinueTheBytesMakeTheTransferStartOver)
{
    auto ignoring = Serve("ign", "Ignoring", 90000);
    ignoring->Cuts = {50000};
    ignoring->IgnoreRange = true;
    auto refusing = Serve("rfs", "Refusing", 80000);
    refusing->Cuts = {40000};
    refusing->RangeStatus = 416;
    dltest::WindowRun run({VideoSites::YoutubeAddress("ign"), VideoSites::YoutubeAddress("rfs")}, cw::jmDownload,
                          Owner);
    Quick(run);
    run.Run(30000);
    ASSERT_FALSE(run.WatchdogFired);
    EXPECT_EQ(ignoring->Body, dltest::ReadFile(Out("Ignoring.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=50000-"}), Ranges("ign"));
    EXPECT_EQ(refusing->Body, dltest::ReadFile(Out("Refusing.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=40000-", ""}), Ranges("rfs"));
    EXPECT_FALSE(Exists("Refusing.flv.part"));
    EXPECT_EQ(0u, Boxes.Count());
}

TEST_F(Resume, StopLeavesThePartAndTheNextRunContinuesItUnlessTheFileChanged)
{
    auto file = Serve("stp", "Stopped", 100000);
    file->StallAt = 40000;
    auto stopAt40k = [](dltest::WindowRun& run) {
        run.During([&run] {
            if (run.Window().ProgressPosition() < 40000)
                return false;
            run.Window().bStopClick(nullptr);
            return true;
        });
    };
    {
        dltest::WindowRun run({VideoSites::YoutubeAddress("stp")}, cw::jmDownload, Owner);
        stopAt40k(run);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired);
    }
    EXPECT_FALSE(Exists("Stopped.flv"));
    EXPECT_EQ(40000, cw::RegularFileSize(Out("Stopped.flv.part")));
    ASSERT_TRUE(Exists("Stopped.flv.part.meta"));

    // The same file again: no question, only the rest is asked for.
    file->StallAt = std::string::npos;
    {
        dltest::WindowRun run({VideoSites::YoutubeAddress("stp")}, cw::jmDownload, Owner);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired);
    }
    EXPECT_EQ(file->Body, dltest::ReadFile(Out("Stopped.flv")));
    EXPECT_FALSE(Exists("Stopped.flv.part"));
    EXPECT_FALSE(Exists("Stopped.flv.part.meta"));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=40000-"}), Ranges("stp"));
    EXPECT_EQ(0u, Boxes.Count());

    // Stopped again, and meanwhile the server has another file under the address: its new
    // validator shows it, and the transfer starts over instead of gluing two files together.
    auto changing = Serve("chg", "Changing", 100000);
    changing->StallAt = 40000;
    {
        dltest::WindowRun run({VideoSites::YoutubeAddress("chg")}, cw::jmDownload, Owner);
        stopAt40k(run);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired);
    }
    {
        std::lock_guard<std::mutex> lock(changing->Lock);
        changing->StallAt = std::string::npos;
        changing->Body = VideoSites::FileBody("other", 100000);
        changing->ETag = "\"v2\"";
    }
    {
        dltest::WindowRun run({VideoSites::YoutubeAddress("chg")}, cw::jmDownload, Owner);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired);
    }
    EXPECT_EQ(changing->Body, dltest::ReadFile(Out("Changing.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=40000-", ""}), Ranges("chg"));
}

// The file size limit of this process stands in for a full disk: writes past it fail with
// EFBIG (SIGXFSZ ignored) exactly as a full device fails them with ENOSPC.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        rlimit limit = FOld;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = SIG_DFL;
};

TEST_F(Resume, AFileThatCannotGrowFailsItsItemKeepsThePartAndTheRunGoesOn)
{
    auto file = Serve("full", "Full", 3000000);
    AddYoutube("next", "Next");
    {
        FileSizeLimit full(1000000);
        dltest::WindowRun run({VideoSites::YoutubeAddress("full"), VideoSites::YoutubeAddress("next")}, cw::jmDownload,
                              Owner);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired) << "the run hung after the failed write";
        EXPECT_EQ(std::vector<std::string>{"Unable download video from " + VideoSites::YoutubeAddress("full") +
                                           ": cannot write Full.flv.part: File too large"},
                  run.Window().Run().FailureLines());
    }
    EXPECT_EQ(1u, Boxes.Count()) << "only the summary";
    EXPECT_EQ(1u, Ranges("full").size()) << "a write failure is not a broken connection: no retry";
    EXPECT_TRUE(Exists("Next.flv"));
    EXPECT_FALSE(Exists("Full.flv"));
    EXPECT_EQ(1000000, cw::RegularFileSize(Out("Full.flv.part")));

    // With room again, the next run continues where the disk ran full.
    dltest::WindowRun run({VideoSites::YoutubeAddress("full")}, cw::jmDownload, Owner);
    run.Run(30000);
    ASSERT_FALSE(run.WatchdogFired);
    EXPECT_EQ(file->Body, dltest::ReadFile(Out("Full.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=1000000-"}), Ranges("full"));
}

TEST_F(Resume, FailuresAreRecordedWithTheirReasonAndErrorPagesLeaveNoFile)
{
    // No file at all: the server's error page is not kept.
    VideoSites::YoutubeVideo missing;
    missing.Title = "Missing";
    Sites.Youtube("mis", missing);
    // Quiet after the header.
    auto quiet = Serve("qui", "Quiet", 5000);
    quiet->StallAt = 0;
    // Every answer after the first ends before a byte of the body.
    auto broken = Serve("brk", "Broken", 5000);
    broken->Cuts = {1000, 0, 0, 0, 0, 0};
    dltest::WindowRun run(
        {VideoSites::YoutubeAddress("mis"), VideoSites::YoutubeAddress("qui"), VideoSites::YoutubeAddress("brk")},
        cw::jmDownload, Owner);
    Quick(run);
    run.Window().SetTransferIdleTimeout(300);
    run.Run(30000);
    ASSERT_FALSE(run.WatchdogFired);

    const std::vector<std::string> expected = {
        "Unable download video from " + VideoSites::YoutubeAddress("mis") + ": the server answered 404 Not Found",
        "Unable download video from " + VideoSites::YoutubeAddress("qui") + ": no data for 1 s",
        "Unable download video from " + VideoSites::YoutubeAddress("brk") +
            ": the connection closed after 1,000 of 5,000 bytes (5 tries)",
    };
    EXPECT_EQ(expected, run.Window().Run().FailureLines());
    ASSERT_EQ(1u, Boxes.Count());
    for (const std::string& line : expected)
        EXPECT_NE(std::string::npos, Boxes.Boxes()[0].Text.find(line + "\r\n"));
    EXPECT_FALSE(Exists("Missing.flv"));
    EXPECT_FALSE(Exists("Missing.flv.part"));
    EXPECT_FALSE(Exists("Quiet.flv"));
    EXPECT_FALSE(Exists("Quiet.flv.part"));
    // The bytes that did arrive stay for a later run.
    EXPECT_FALSE(Exists("Broken.flv"));
    EXPECT_EQ(broken->Body.substr(0, 1000), dltest::ReadFile(Out("Broken.flv.part")));
    EXPECT_TRUE(Exists("Broken.flv.part.meta"));
}

TEST_F(Resume, ProxyCredentialsInTheProxyVariableOpenAnAuthenticatingProxy)
{
    // tinyproxy asks for Basic authentication and passes everything on to the sites' server.
    cwtest::TinyproxyServer tinyproxy("puser", "ppass", Server.Address());
    if (!tinyproxy.Started())
        GTEST_SKIP() << tinyproxy.Error();
    auto file = Serve("auth", "Behind Proxy", 20000);
    {
        // Escapes are decoded (tinyproxy takes only plain letters, so the escapes are of those).
        cwtest::ScopedHttpProxy withLogin("http://p%75ser:pp%61ss@127.0.0.1:" + tinyproxy.PortText() + "/");
        dltest::WindowRun run({VideoSites::YoutubeAddress("auth")}, cw::jmDownload, Owner);
        run.Run(30000);
        ASSERT_FALSE(run.WatchdogFired);
        EXPECT_EQ("puser", run.Window().Engine().HttpCli1().ProxyUsername());
        EXPECT_EQ("ppass", run.Window().Engine().HttpCli1().ProxyPassword());
    }
    EXPECT_EQ(file->Body, dltest::ReadFile(Out("Behind Proxy.flv")));
    EXPECT_EQ(0u, Boxes.Count());
}

namespace {

// A relay on 127.0.0.1 in front of two servers, used as the proxy: requests for the file host go
// to nginx, the rest to the sites' server. The first cutCount answers from nginx are cut after
// cutAfter bytes, as a dropped connection would cut them.
class CuttingRelay {
public:
    CuttingRelay(std::uint16_t sites, std::uint16_t nginx, std::size_t cutAfter, int cutCount)
        : FPeer([=, this](int fd) { Relay(fd, sites, nginx, cutAfter, cutCount); }, 100)
    {
    }
    std::string Address() const { return "127.0.0.1:" + FPeer.PortStr(); }
    int Cuts() const { return FCuts.load(); }

private:
    void Relay(int fd, std::uint16_t sites, std::uint16_t nginx, std::size_t cutAfter, int cutCount)
    {
        const std::string head = cwtest::RecvUntil(fd, "\r\n\r\n");
        const bool toNginx = head.find(std::string(" http://") + VideoSites::FileHost + "/ngx/") != std::string::npos;
        const int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(toNginx ? nginx : sites);
        if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !cwtest::SendAll(up, head)) {
            ::close(up);
            return;
        }
        const bool cut = toNginx && FCuts.load() < cutCount;
        std::size_t sent = 0;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(up, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::size_t take = static_cast<std::size_t>(n);
            if (cut)
                take = std::min(take, cutAfter - sent);
            if (!cwtest::SendAll(fd, std::string(buf, take)))
                break;
            sent += take;
            if (cut && sent >= cutAfter) {
                ++FCuts;
                break;
            }
        }
        ::close(up);
    }

    std::atomic<int> FCuts{0};
    cwtest::ScriptedPeer FPeer;
};

} // namespace

TEST_F(Resume, NginxBehindARelayThatCutsTheConnectionGivesTheWholeFile)
{
    cwtest::TempDir docs("cw-ngx");
    std::string body = VideoSites::FileBody("nginx", 700000);
    docs.Write("ngx/video.flv", body);
    cwtest::NginxServer nginx(docs.Path());
    if (!nginx.Started())
        GTEST_SKIP() << nginx.Error();
    VideoSites::YoutubeVideo v;
    v.Title = "From Nginx";
    Sites.Youtube("ngx", v);
    Server.On(VideoSites::FileHost, "/yt/ngx/", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(302, "Found", {std::string("Location: http://") + VideoSites::FileHost + "/ngx/video.flv"}, "",
                "HTTP/1.0");
    });
    CuttingRelay relay(Server.Port(), nginx.Port(), 150000, 3);
    cwtest::ScopedHttpProxy viaRelay("http://" + relay.Address() + "/");
    dltest::WindowRun run({VideoSites::YoutubeAddress("ngx")}, cw::jmDownload, Owner);
    Quick(run);
    run.Run(30000);
    ASSERT_FALSE(run.WatchdogFired);
    EXPECT_EQ(3, relay.Cuts());
    EXPECT_EQ(body, dltest::ReadFile(Out("From Nginx.flv")));
    EXPECT_FALSE(Exists("From Nginx.flv.part"));
    EXPECT_EQ(0u, Boxes.Count());
}
