// The transfer rules of the engine, with no window: a connection cut in the middle of the file
// is continued with a Range request and the file comes out byte for byte; servers that ignore
// the range, answer 416, answer another range or changed the file between two runs make the
// transfer start over; a file is under its final name only when it is complete; Stop (also in a
// pause between tries) leaves the .part and the next run continues it; a full disk keeps the
// .part; every failure is a line with its reason.

#include "engine/EngineRunSupport.h"
#include "engine/core/PartFile.h"
#include "engine/core/ResumeJournal.h"
#include "support/ExternalServers.h"
#include "support/Files.h"
#include "support/MessageBoxRecorder.h"
#include "support/ServedFile.h"
#include "support/SocketPeers.h"
#include "support/VideoSites.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using cwtest::HttpTestConnection;
using cwtest::HttpTestRequest;
using cwtest::ServedFile;
using cwtest::VideoSites;
using enginetest::EngineRun;

namespace {

class TransferRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        cw::Application::SetTitle("Ostrelle Clipwarden");
        Owner.Folder = Dir.Path();
    }
    std::string Out(const std::string& name) const { return Dir.File(name); }
    bool Exists(const std::string& name) const { return cwtest::ReadFile(Out(name)) != "<missing>"; }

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
    // One run over the ids' watch pages with short pauses between tries.
    std::unique_ptr<EngineRun> Runner(const std::vector<std::string>& ids)
    {
        std::vector<std::string> items;
        for (const auto& id : ids)
            items.push_back(VideoSites::YoutubeAddress(id));
        auto run = std::make_unique<EngineRun>(items, cw::jmDownload, Owner);
        run->Engine().SetRetryDelays({20, 20, 20, 20, 20});
        return run;
    }

    cwtest::TempDir Dir{"cw-engine"};
    cwtest::HttpTestServer Server;
    VideoSites Sites{Server};
    cwtest::ScopedHttpProxy Proxy{"http://" + Server.Address() + "/"};
    cwtest::MessageBoxRecorder Boxes;
    enginetest::TestRunOwner Owner;
};

} // namespace

// A question holds no loop: while it waits the engine's loop goes on (Stop included), the
// answer given later is taken from that loop, and an answer after Stop starts nothing.
TEST_F(TransferRules, AQuestionWaitsWithoutALoopAndAnAnswerAfterStopIsDropped)
{
    auto pumpUntil = [](const std::function<bool()>& done, std::uint32_t limitMs) {
        const std::uint32_t start = cw::GetTickCount();
        while (!done() && cw::GetTickCount() - start < limitMs)
            cw::Application::WaitMessage(10);
        return done();
    };
    for (const bool stopFirst : {false, true}) {
        const std::string id = stopFirst ? "asks" : "ask";
        auto file = Serve(id, stopFirst ? "Stopped Asking" : "Asking", 20000);
        const std::string saved = Out(stopFirst ? "Stopped Asking.flv" : "Asking.flv");
        cwtest::WriteFile(saved, "mine");
        auto run = Runner({id});
        run->Events.HoldAnswers = true;
        run->Engine().Start();
        ASSERT_TRUE(pumpUntil([&] { return !run->Events.Held.empty(); }, 10000)) << id;
        EXPECT_EQ(std::vector<std::string>{saved}, run->Events.Questions);
        // Nothing goes on for this item while the question is open, and nothing is stuck.
        pumpUntil([] { return false; }, 200);
        EXPECT_TRUE(Ranges(id).empty()) << id;
        EXPECT_FALSE(run->Events.RunOver) << id;
        if (stopFirst)
            run->Engine().Stop();
        run->Events.Held[0](true);
        run->Events.Held[0](true); // a second answer to the same question changes nothing
        if (stopFirst) {
            pumpUntil([] { return false; }, 300);
            EXPECT_TRUE(Ranges(id).empty()) << "an answer after Stop started the transfer";
            EXPECT_EQ("mine", cwtest::ReadFile(saved));
        } else {
            ASSERT_TRUE(run->Run(20000));
            EXPECT_EQ(std::vector<std::string>{"done"}, run->Events.Ended);
            EXPECT_TRUE(file->Body == cwtest::ReadFile(saved));
            EXPECT_EQ(1u, Ranges(id).size());
        }
    }
}

// One item per server behaviour, each a run of its own: what ends in the folder, what was asked
// for, and the item's line.
TEST_F(TransferRules, EachServerBehaviourEndsAsItShould)
{
    const std::string address = VideoSites::YoutubeAddress("x");
    const struct {
        const char* Name;
        std::size_t Size;
        std::function<void(ServedFile&)> Setup; // nullptr: no file at all (the server's 404 page)
        int IdleMs;
        std::vector<std::string> Ranges;
        std::string Failure;    // "" = the file arrives whole
        std::size_t PartKept;   // bytes left in the .part (0: no .part, no .meta)
    } cases[] = {
        {"cut twice", 300000, [](ServedFile& f) { f.Cuts = {70000, 50000}; }, 0,
         {"", "bytes=70000-", "bytes=120000-"}, "", 0},
        {"range ignored", 90000, [](ServedFile& f) { f.Cuts = {50000}, f.IgnoreRange = true; }, 0,
         {"", "bytes=50000-"}, "", 0},
        {"416", 80000, [](ServedFile& f) { f.Cuts = {40000}, f.RangeStatus = 416; }, 0,
         {"", "bytes=40000-", ""}, "", 0},
        {"another range", 80000, [](ServedFile& f) { f.Cuts = {30000}, f.WrongRange = true; }, 0,
         {"", "bytes=30000-", ""}, "", 0},
        {"error page", 0, nullptr, 0, {""}, "the server answered 404 Not Found", 0},
        {"quiet after the header", 5000, [](ServedFile& f) { f.StallAt = 0; }, 300, {""}, "no data for 1 s", 0},
        {"broken on every try", 5000, [](ServedFile& f) { f.Cuts = {1000, 0, 0, 0, 0, 0}; }, 0,
         {"", "bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-"},
         "the connection closed after 1,000 of 5,000 bytes (6 tries)", 1000},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string id = "f" + std::to_string(++n);
        const std::string title = "File " + std::to_string(n);
        std::shared_ptr<ServedFile> file;
        if (k.Setup) {
            file = Serve(id, title, k.Size);
            k.Setup(*file);
        } else {
            VideoSites::YoutubeVideo missing;
            missing.Title = title;
            Sites.Youtube(id, missing);
        }
        auto run = Runner({id});
        if (k.IdleMs)
            run->Engine().SetTransferIdleTimeout(k.IdleMs);
        bool finalSeenEarly = false;
        run->Events.OnWait = [&] { finalSeenEarly |= Exists(title + ".flv"); };
        ASSERT_TRUE(run->Run());
        EXPECT_EQ(k.Ranges, Ranges(id));
        EXPECT_FALSE(finalSeenEarly) << "a file stood under its final name before it was whole";
        ASSERT_EQ(1u, run->Events.Ended.size());
        if (k.Failure.empty()) {
            EXPECT_EQ("done", run->Events.Ended[0]);
            EXPECT_EQ(file->Body, cwtest::ReadFile(Out(title + ".flv")));
            EXPECT_EQ(static_cast<std::int64_t>(k.Size), run->Events.Bytes);
        } else {
            EXPECT_EQ("Unable download video from " + VideoSites::YoutubeAddress(id) + ": " + k.Failure,
                      run->Events.Ended[0]);
            EXPECT_FALSE(Exists(title + ".flv"));
        }
        if (k.Ranges.size() > 1 && k.Failure.empty()) {
            EXPECT_EQ("retrying in 1 s (1/5)", run->Events.Waits.at(0));
        }
        if (k.PartKept) {
            EXPECT_EQ(file->Body.substr(0, k.PartKept), cwtest::ReadFile(Out(title + ".flv.part")));
            EXPECT_TRUE(Exists(title + ".flv.part.meta"));
        } else {
            EXPECT_FALSE(Exists(title + ".flv.part"));
            EXPECT_FALSE(Exists(title + ".flv.part.meta"));
        }
    }
    EXPECT_EQ(0u, Boxes.Count());
}

// Several connections per file, each case a run of its own with four connections and pieces of
// 64 KiB: what ends in the folder, the ranges asked for, and how many connections took part.
TEST_F(TransferRules, SeveralConnectionsShareAFileOrLeaveItToOne)
{
    const struct {
        const char* Name;
        std::size_t Size;
        std::int64_t MinPiece;
        std::function<void(ServedFile&)> Setup;
        std::size_t MinRequests; // at least this many requests for the file
        bool Split;             // ranges with an end were asked for
        bool StartedOver;       // a plain request without Range came after the split
    } cases[] = {
        {"four connections", 1 << 20, 64 << 10, [](ServedFile& f) { f.PieceBytes = 16 << 10, f.PieceMs = 2; }, 4,
         true, false},
        {"a range cut and resumed", 1 << 20, 64 << 10,
         [](ServedFile& f) { f.PieceBytes = 16 << 10, f.PieceMs = 2, f.Cuts = {std::string::npos, 50000}; }, 5, true,
         false},
        {"the second connection ignores Range", 1 << 20, 64 << 10,
         [](ServedFile& f) { f.PieceBytes = 16 << 10, f.PieceMs = 2, f.IgnoreRangeFrom = 1; }, 3, true, true},
        {"more connections refused", 1 << 20, 64 << 10,
         [](ServedFile& f) { f.PieceBytes = 16 << 10, f.PieceMs = 2, f.BusyFrom = 1; }, 7, true, false},
        {"one byte", 1, 64 << 10, nullptr, 1, false, false},
        {"one and a half pieces", 3 << 19, 1 << 20, nullptr, 1, false, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string id = "m" + std::to_string(++n);
        const std::string title = "Many " + std::to_string(n);
        auto file = Serve(id, title, k.Size);
        if (k.Setup)
            k.Setup(*file);
        Owner.ConnectionsPerFile = 4;
        auto run = Runner({id});
        run->Engine().SetMinPiece(k.MinPiece);
        ASSERT_TRUE(run->Run());
        EXPECT_EQ(std::vector<std::string>{"done"}, run->Events.Ended);
        EXPECT_TRUE(file->Body == cwtest::ReadFile(Out(title + ".flv"))) << "the file differs";
        EXPECT_FALSE(Exists(title + ".flv.part"));
        EXPECT_FALSE(Exists(title + ".flv.part.meta"));
        const auto ranges = Ranges(id);
        std::string asked;
        for (const auto& r : ranges)
            asked += "[" + r + "]";
        SCOPED_TRACE(asked);
        ASSERT_GE(ranges.size(), k.MinRequests);
        // The first request asks for the first piece only: no connection reads past its share.
        EXPECT_EQ("bytes=0-" + std::to_string(k.MinPiece - 1), ranges[0]);
        bool split = false;
        bool plainAfter = false;
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            split |= ranges[i].size() > 6 && ranges[i].back() != '-';
            plainAfter |= ranges[i].empty();
        }
        EXPECT_EQ(k.Split, split);
        EXPECT_EQ(k.StartedOver, plainAfter);
    }
    EXPECT_EQ(0u, Boxes.Count());
}

// Stop with four ranges open: the .meta keeps each range's progress, and the next run resumes
// every one of them to a byte-identical file; a file changed meanwhile starts over on one.
TEST_F(TransferRules, RangesLeftOpenByStopAreResumedUnlessTheFileChanged)
{
    Owner.ConnectionsPerFile = 4;
    auto same = Serve("r1", "Ranges", 1 << 20);
    auto changed = Serve("r2", "Changed", 1 << 20);
    for (auto* f : {same.get(), changed.get()})
        f->PieceBytes = 8 << 10, f->PieceMs = 5;
    for (const char* id : {"r1", "r2"}) {
        SCOPED_TRACE(id);
        auto run = Runner({id});
        run->Engine().SetMinPiece(64 << 10);
        cw::TRunEngine& engine = run->Engine();
        run->Events.OnBytes = [&engine](std::int64_t bytes) {
            if (bytes >= (1 << 19))
                engine.Stop();
        };
        run->Run();
        EXPECT_FALSE(run->WatchdogFired);
        const std::string title = std::string(id) == "r1" ? "Ranges" : "Changed";
        const std::optional<cw::TResumeJournal> meta = cw::ReadJournal(Out(title + ".flv.part.meta"));
        ASSERT_TRUE(meta.has_value());
        ASSERT_GE(meta->Pieces.size(), 4u);
        int open = 0;
        for (const auto& r : meta->Pieces)
            open += r.Pos > r.Start && r.Pos < r.End;
        EXPECT_GE(open, 2) << "several ranges were under way when Stop came";
    }
    {
        std::lock_guard<std::mutex> lock(changed->Lock);
        changed->Body = VideoSites::FileBody("other", 1 << 20);
        changed->ETag = "\"v2\"";
    }
    const std::size_t before = Ranges("r1").size();
    auto next = Runner({"r1", "r2"});
    next->Engine().SetMinPiece(64 << 10);
    ASSERT_TRUE(next->Run());
    EXPECT_EQ((std::vector<std::string>{"done", "done"}), next->Events.Ended);
    EXPECT_TRUE(same->Body == cwtest::ReadFile(Out("Ranges.flv"))) << "the resumed file differs";
    EXPECT_TRUE(changed->Body == cwtest::ReadFile(Out("Changed.flv"))) << "the changed file was glued";
    const auto resumed = Ranges("r1");
    bool midRange = false;
    for (std::size_t i = before; i < resumed.size(); ++i)
        midRange |= resumed[i].rfind("bytes=", 0) == 0 && std::stoll(resumed[i].substr(6)) % (1 << 18) != 0;
    EXPECT_TRUE(midRange) << "the ranges were not continued where they stopped";
    bool startedOver = false;
    for (const auto& r : Ranges("r2"))
        startedOver |= r.empty();
    EXPECT_TRUE(startedOver);
    EXPECT_TRUE(next->Events.Questions.empty());
    EXPECT_EQ(0u, Boxes.Count());
}

// Stop ends the run at once, during a transfer or in the pause between tries; the .part stays
// and the next run asks only for the rest, unless the server's file changed meanwhile.
TEST_F(TransferRules, StoppedRunsLeaveThePartAndTheNextRunContinuesIt)
{
    auto stalled = Serve("stp", "Stopped", 100000);
    stalled->StallAt = 40000;
    auto cut = Serve("pse", "Paused", 100000);
    cut->Cuts = {30000};
    auto changing = Serve("chg", "Changing", 100000);
    changing->StallAt = 40000;

    const struct {
        const char* Id;
        const char* Title;
        bool StopInPause;
        std::size_t Kept;
    } stops[] = {{"stp", "Stopped", false, 40000}, {"pse", "Paused", true, 30000}, {"chg", "Changing", false, 40000}};
    for (const auto& s : stops) {
        SCOPED_TRACE(s.Id);
        auto run = Runner({s.Id});
        run->Engine().SetRetryDelays({60000});
        cw::TRunEngine& engine = run->Engine();
        if (s.StopInPause)
            run->Events.OnWait = [&engine] { engine.Stop(); };
        else
            run->Events.OnBytes = [&engine, &s](std::int64_t bytes) {
                if (bytes >= static_cast<std::int64_t>(s.Kept))
                    engine.Stop();
            };
        const std::uint32_t start = cw::GetTickCount();
        run->Run();
        EXPECT_FALSE(run->WatchdogFired);
        EXPECT_LT(cw::GetTickCount() - start, 20000u) << "Stop did not end the run at once";
        EXPECT_TRUE(run->Events.Ended.empty());
        EXPECT_FALSE(Exists(std::string(s.Title) + ".flv"));
        EXPECT_EQ(static_cast<std::int64_t>(s.Kept), cw::RegularFileSize(Out(std::string(s.Title) + ".flv.part")));
        EXPECT_TRUE(Exists(std::string(s.Title) + ".flv.part.meta"));
    }

    stalled->StallAt = std::string::npos;
    {
        std::lock_guard<std::mutex> lock(changing->Lock);
        changing->StallAt = std::string::npos;
        changing->Body = VideoSites::FileBody("other", 100000);
        changing->ETag = "\"v2\"";
    }
    auto next = Runner({"stp", "pse", "chg"});
    ASSERT_TRUE(next->Run());
    EXPECT_TRUE(next->Events.Questions.empty()) << "an unfinished file is continued without asking";
    EXPECT_EQ((std::vector<std::string>{"done", "done", "done"}), next->Events.Ended);
    EXPECT_EQ(stalled->Body, cwtest::ReadFile(Out("Stopped.flv")));
    EXPECT_EQ(cut->Body, cwtest::ReadFile(Out("Paused.flv")));
    EXPECT_EQ(changing->Body, cwtest::ReadFile(Out("Changing.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=40000-"}), Ranges("stp"));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=30000-"}), Ranges("pse"));
    // The new validator shows another file: started over instead of gluing two files together.
    EXPECT_EQ((std::vector<std::string>{"", "bytes=40000-", ""}), Ranges("chg"));
    for (const char* title : {"Stopped", "Paused", "Changing"}) {
        EXPECT_FALSE(Exists(std::string(title) + ".flv.part"));
        EXPECT_FALSE(Exists(std::string(title) + ".flv.part.meta"));
    }
    EXPECT_EQ(0u, Boxes.Count());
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

TEST_F(TransferRules, AFileThatCannotGrowFailsItsItemKeepsThePartAndTheRunGoesOn)
{
    auto file = Serve("full", "Full", 3000000);
    Serve("next", "Next", 3000);
    {
        FileSizeLimit full(1000000);
        auto run = Runner({"full", "next"});
        ASSERT_TRUE(run->Run()) << "the run hung after the failed write";
        EXPECT_EQ((std::vector<std::string>{"Unable download video from " + VideoSites::YoutubeAddress("full") +
                                                ": cannot write Full.flv.part: File too large",
                                            "done"}),
                  run->Events.Ended);
    }
    EXPECT_EQ(1u, Ranges("full").size()) << "a write failure is not a broken connection: no retry";
    EXPECT_TRUE(Exists("Next.flv"));
    EXPECT_FALSE(Exists("Full.flv"));
    EXPECT_EQ(1000000, cw::RegularFileSize(Out("Full.flv.part")));

    // With room again, the next run continues where the disk ran full.
    auto run = Runner({"full"});
    ASSERT_TRUE(run->Run());
    EXPECT_EQ(file->Body, cwtest::ReadFile(Out("Full.flv")));
    EXPECT_EQ((std::vector<std::string>{"", "bytes=1000000-"}), Ranges("full"));
    EXPECT_EQ(0u, Boxes.Count());
}

TEST_F(TransferRules, ProxyCredentialsInTheProxyVariableOpenAnAuthenticatingProxy)
{
    // tinyproxy asks for Basic authentication and passes everything on to the sites' server.
    cwtest::TinyproxyServer tinyproxy("puser", "ppass", Server.Address());
    if (!tinyproxy.Started())
        GTEST_SKIP() << tinyproxy.Error();
    auto file = Serve("auth", "Behind Proxy", 20000);
    {
        // Escapes are decoded (tinyproxy takes only plain letters, so the escapes are of those).
        cwtest::ScopedHttpProxy withLogin("http://p%75ser:pp%61ss@127.0.0.1:" + tinyproxy.PortText() + "/");
        auto run = Runner({"auth"});
        ASSERT_TRUE(run->Run());
        EXPECT_EQ("puser", run->Engine().HttpCli1().ProxyUsername());
        EXPECT_EQ("ppass", run->Engine().HttpCli1().ProxyPassword());
    }
    EXPECT_EQ(file->Body, cwtest::ReadFile(Out("Behind Proxy.flv")));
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

TEST_F(TransferRules, NginxBehindARelayThatCutsTheConnectionGivesTheWholeFile)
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
    auto run = Runner({"ngx"});
    ASSERT_TRUE(run->Run());
    EXPECT_EQ(3, relay.Cuts());
    EXPECT_EQ(body, cwtest::ReadFile(Out("From Nginx.flv")));
    EXPECT_FALSE(Exists("From Nginx.flv.part"));
    EXPECT_EQ(0u, Boxes.Count());
}

// A real server limiting every connection: four connections ask it for their ranges, and the
// file comes out whole.
TEST_F(TransferRules, NginxLimitingEachConnectionServesTheRangesOfFour)
{
    cwtest::TempDir docs("cw-ngx-rate");
    const std::string body = VideoSites::FileBody("rate", 6 << 20);
    docs.Write("ngx/rate.mp4", body);
    const std::string log = docs.File("access.log");
    cwtest::NginxServer nginx(docs.Path(), "    limit_rate 16m;\n    access_log " + log + " combined;\n");
    if (!nginx.Started())
        GTEST_SKIP() << nginx.Error();
    cwtest::ScopedHttpProxy direct("");
    Owner.ConnectionsPerFile = 4;
    EngineRun run({nginx.Url("/ngx/rate.mp4")}, cw::jmDownload, Owner);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(std::vector<std::string>{"done"}, run.Events.Ended);
    EXPECT_TRUE(body == cwtest::ReadFile(Out("rate.mp4"))) << "the file differs";
    EXPECT_FALSE(Exists("rate.mp4.part.meta"));
    // The page engine's look at the address is the first connection (a 200, read on); three more
    // ask for ranges of the rest.
    const auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string lines = cwtest::ReadFile(log);
    EXPECT_EQ(1, count(lines, "\" 200 ")) << lines;
    EXPECT_GE(count(lines, "\" 206 "), 3) << lines;
}

// Each item has one jar that its page, its file and their relocations share: a cookie the page
// sets for its domain opens the file on another host of that domain, a host-only one does not
// leave the page's host, nothing of one item reaches the next, and cookies the user lends (a
// cookies.txt, through the owner) open a page that answers 403 without them.
TEST_F(TransferRules, CookiesOfThePageAndOfTheUserOpenTheFile)
{
    struct Row {
        const char* What;
        std::string SetCookie; // of the page's answer
        bool PageNeedsLogin;
        bool Done;
        std::string Video = "/clip"; // the page's video address on the media host, + n
    } rows[] = {
        {"a domain cookie of the page opens the file", "sess=1; Domain=members.test; Path=/", false, true},
        {"a host-only cookie stays with the page (nor is the last item's kept)", "sess=1; Path=/", false, false},
        {"a page that wants a session refuses without one", "sess=1; Domain=members.test", true, false},
        {"the file's own relocation sets the cookie its next hop needs", "other=1", false, true, "/go"},
    };
    const std::string body = VideoSites::FileBody("members", 30000);
    auto serve = [&](int i, const Row& r) {
        const std::string n = std::to_string(i);
        Server.On("www.members.test", "/watch" + n, [r, n](const HttpTestRequest& rq, HttpTestConnection& c) {
            if (r.PageNeedsLogin && rq.Header("Cookie").find("login=ok") == std::string::npos) {
                c.Reply(403, "Forbidden", {"Content-Type: text/html"}, "<html>sign in first</html>");
                return;
            }
            c.Reply(200, "OK", {"Content-Type: text/html", "Set-Cookie: " + r.SetCookie},
                    "<html><head><title>Members Clip " + n + "</title></head><body><video src=\"http://"
                    "media.members.test" + r.Video + n + ".mp4\"></video></body></html>");
        });
        Server.On("media.members.test", "/go" + n + ".mp4", [n](const HttpTestRequest&, HttpTestConnection& c) {
            c.Reply(302, "Found", {"Set-Cookie: sess=1", "Location: /clip" + n + ".mp4"}, "");
        });
        Server.On("media.members.test", "/clip" + n + ".mp4", [body](const HttpTestRequest& rq, HttpTestConnection& c) {
            if (rq.Header("Cookie").find("sess=1") == std::string::npos)
                c.Reply(403, "Forbidden", {"Content-Type: text/plain"}, "no session");
            else
                c.Reply(200, "OK", {"Content-Type: video/mp4"}, body);
        });
    };
    std::vector<std::string> items;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        serve(static_cast<int>(i), rows[i]);
        items.push_back("http://www.members.test/watch" + std::to_string(i));
    }
    {
        EngineRun run(items, cw::jmDownload, Owner);
        ASSERT_TRUE(run.Run());
        ASSERT_EQ(run.Events.Ended.size(), std::size(rows));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            EXPECT_EQ(run.Events.Ended[i] == "done", rows[i].Done) << rows[i].What << ": " << run.Events.Ended[i];
            if (!rows[i].Done) {
                EXPECT_NE(run.Events.Ended[i].find("403"), std::string::npos) << rows[i].What << ": " << run.Events.Ended[i];
            }
        }
        EXPECT_EQ(body, cwtest::ReadFile(Out("Members Clip 0.mp4")));
        EXPECT_EQ(body, cwtest::ReadFile(Out("Members Clip 3.mp4")));
    }

    // The same page with the session lent: every item starts with it, and the file follows.
    cw::TCookieJar lent;
    cw::TCookie login;
    login.Name = "login";
    login.Value = "ok";
    login.Domain = "members.test";
    login.Path = "/";
    login.HostOnly = false;
    ASSERT_TRUE(lent.Add(login));
    Owner.Lent = &lent;
    Server.ClearRequests();
    EngineRun run({items[2], items[2]}, cw::jmDownload, Owner);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.Events.Ended, (std::vector<std::string>{"done", "skipped"}));
    EXPECT_EQ(body, cwtest::ReadFile(Out("Members Clip 2.mp4")));
    for (const HttpTestRequest& rq : Server.Requests())
        EXPECT_EQ(rq.Header("Cookie").rfind("login=ok", 0), 0u) << rq.Host << rq.Path << ": " << rq.Header("Cookie");
    // The lent jar itself is the run's, not the items': nothing an answer set went into it.
    EXPECT_EQ(lent.Count(), 1u);
}

// A page's video that fails for a reason of its own (an error status, an answer that is not
// video) gives way to the page's next candidate, in the order the quality would choose them;
// when every one fails, the line names each with its reason. A failure of one candidate alone
// keeps the plain line.
TEST_F(TransferRules, APagesNextVideoIsTriedWhenTheChosenOneFails)
{
    const std::string good = VideoSites::FileBody("next", 20000);
    auto answer = [this, &good](const std::string& path, int status) {
        Server.On("shop.example.org", path, [status, &good](const HttpTestRequest&, HttpTestConnection& c) {
            if (status == 200)
                c.Reply(200, "OK", {"Content-Type: video/mp4"}, good);
            else if (status == 0) // an error page served as a success
                c.Reply(200, "OK", {"Content-Type: video/mp2t"}, "<html><body>Sold out</body></html>");
            else if (status == 1)
                c.Reply(200, "OK", {"Content-Type: application/vnd.apple.mpegurl"},
                        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n2-0.ts\n#EXT-X-ENDLIST\n");
            else
                c.Reply(status, status == 404 ? "Not Found" : "Forbidden", {"Content-Type: text/html"}, "no");
        });
    };
    const struct {
        const char* Page;
        const char* Html;
        std::vector<std::pair<std::string, int>> Files; // path, how it answers (0: not video, 1: a playlist)
        std::vector<std::string> Asked;                 // the files asked for, in order
        std::string Line;                               // "done", or the line after the address
    } kCases[] = {
        {"/1",
         "<title>One</title><script type=\"application/ld+json\">{\"@type\":\"VideoObject\",\"contentUrl\":"
         "\"/v/1-720.mp4\",\"height\":720}</script><meta property=\"og:video\" content=\"/v/1-360.mp4\">"
         "<meta property=\"og:video:height\" content=\"360\">",
         {{"/v/1-360.mp4", 404}, {"/v/1-720.mp4", 200}},
         {"/v/1-360.mp4", "/v/1-720.mp4"},
         "done"},
        {"/2",
         "<video><source src=\"/v/2.m3u8\" type=\"application/vnd.apple.mpegurl\"><source src=\"/v/2.ogv\">"
         "<source src=\"/v/2.mp4\" type=\"video/mp4\"></video>",
         {{"/v/2.mp4", 403}, {"/v/2.ogv", 404}, {"/v/2.m3u8", 1}, {"/v/2-0.ts", 0}},
         {"/v/2.mp4", "/v/2.ogv", "/v/2.m3u8", "/v/2-0.ts"},
         "tried 3 of the page's videos: http://shop.example.org/v/2.mp4 (the server answered 403 Forbidden); "
         "http://shop.example.org/v/2.ogv (the server answered 404 Not Found); "
         "http://shop.example.org/v/2.m3u8 (segment 1 of 1 (http://shop.example.org/v/2-0.ts): is not video: the "
         "server sent a web page as video/mp2t (2 tries))"},
        {"/3",
         "<video src=\"/v/3.mp4\"></video>",
         {{"/v/3.mp4", 404}},
         {"/v/3.mp4"},
         "the server answered 404 Not Found"},
        // A web page served as the file is not saved as the video.
        {"/4",
         "<title>Four</title><video src=\"/v/4.mp4\"></video>",
         {{"/v/4.mp4", 0}},
         {"/v/4.mp4"},
         "is not video: the server sent a web page as video/mp2t"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Page);
        Server.On("shop.example.org", c.Page,
                  [html = std::string(c.Html)](const HttpTestRequest&, HttpTestConnection& conn) {
                      conn.Reply(200, "OK", {"Content-Type: text/html"}, html);
                  });
        for (const auto& [path, status] : c.Files)
            answer(path, status);
        const std::string page = std::string("http://shop.example.org") + c.Page;
        EngineRun run({page}, cw::jmDownload, Owner);
        run.Engine().SetRetryDelays({20});
        ASSERT_TRUE(run.Run());
        ASSERT_EQ(run.Events.Ended.size(), 1u);
        EXPECT_EQ(run.Events.Ended[0],
                  c.Line == "done" ? c.Line : "Unable download video from " + page + ": " + c.Line);
        std::vector<std::string> asked;
        for (const auto& rq : Sites.RequestsTo("shop.example.org")) {
            // Each file once, though a segment that is not video is asked for again before it fails.
            if (rq.PathOnly().rfind("/v/", 0) == 0 && rq.PathOnly()[3] == c.Page[1] &&
                (asked.empty() || asked.back() != rq.PathOnly())) {
                asked.push_back(rq.PathOnly());
                EXPECT_EQ(rq.Header("Referer"), page) << "the file is asked for as from its page";
            }
        }
        EXPECT_EQ(asked, c.Asked);
        EXPECT_FALSE(std::filesystem::exists(Out("Four.mp4")));
        if (c.Line == "done") {
            // Nothing of the file that was not there stays beside the one that was.
            EXPECT_EQ(cwtest::ReadFile(Out("One.mp4")), good);
            for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
                EXPECT_EQ(entry.path().filename().string(), "One.mp4");
        }
    }
}

// A player's page that starts but never ends holds the item only for the page limit: the next
// player has its turn, and its video is fetched with the embedding page as Referer.
TEST_F(TransferRules, APlayerPageThatNeverEndsGivesTheNextPlayerItsTurn)
{
    const std::string good = VideoSites::FileBody("second", 12000);
    Server.On("post.example.org", "/p", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(200, "OK", {"Content-Type: text/html"},
                "<iframe src=\"http://slow.example.net/embed/1\" allowfullscreen></iframe>"
                "<iframe src=\"http://fast.example.net/embed/2\"></iframe>");
    });
    Server.On("slow.example.net", "/embed/1", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<html><title>Slow");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // then gone, the page unfinished
    });
    Server.On("fast.example.net", "/embed/2", [](const HttpTestRequest&, HttpTestConnection& c) {
        c.Reply(200, "OK", {"Content-Type: text/html"}, "<title>Fast</title><video src=\"/v.mp4\"></video>");
    });
    Server.On("fast.example.net", "/v.mp4", [&good](const HttpTestRequest& rq, HttpTestConnection& c) {
        if (rq.Header("Referer") == "http://post.example.org/p")
            c.Reply(200, "OK", {"Content-Type: video/mp4"}, good);
        else
            c.Reply(403, "Forbidden", {}, "");
    });
    EngineRun run({"http://post.example.org/p"}, cw::jmDownload, Owner);
    run.Engine().SetPollLimit(300);
    ASSERT_TRUE(run.Run());
    ASSERT_EQ(run.Events.Ended, std::vector<std::string>{"done"});
    EXPECT_EQ(cwtest::ReadFile(Out("Fast.mp4")), good);
    EXPECT_EQ(Sites.RequestsTo("slow.example.net").size(), 1u);
    EXPECT_EQ(Sites.RequestsTo("post.example.org").size(), 1u) << "the item's page is read once";
}
