// What a server answers: the HTTP client fetches an address through a real connection on
// 127.0.0.1, and a server thread answers each request with the next piece of the input (cut at
// "\n--next--\n"; relocations and authentication rounds take the later pieces) and closes.
// That drives the status line, header, chunked and plain body readers, relocation chains and
// the authentication challenges; inputs that begin with "#tunnel" ask for an https address, so
// the proxy's answer to CONNECT comes first. Whatever arrives, Get must end (normally or by
// raising) with the client ready and OnRequestDone fired exactly once.

#include "FuzzSupport.h"

#include "net/http/HttpProt.h"
#include "platform/Streams.h"

#include <QTimer>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class AnswerServer {
public:
    AnswerServer()
    {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(FListen, 16) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            cwfuzz::Fail("cannot listen on 127.0.0.1");
        FPort = ntohs(a.sin_port);
        std::thread([this] { Run(); }).detach(); // serves until the process ends
    }

    int Port() const { return FPort; }

    void SetAnswers(std::vector<std::string> answers)
    {
        std::lock_guard<std::mutex> g(FLock);
        FAnswers.assign(answers.begin(), answers.end());
    }

    // Waits until the connection being served (if any) is finished, so the next input does
    // not meet this one's leftovers.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> g(FLock);
        FIdleChanged.wait_for(g, std::chrono::seconds(5), [this] { return !FBusy; });
    }

private:
    void Run()
    {
        while (true) {
            int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string answer;
            bool have = false;
            {
                std::lock_guard<std::mutex> g(FLock);
                FBusy = true;
                if (!FAnswers.empty()) {
                    answer = std::move(FAnswers.front());
                    FAnswers.pop_front();
                    have = true;
                }
            }
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (have) {
                ReadRequestHead(c);
                std::size_t sent = 0;
                while (sent < answer.size()) {
                    ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
            {
                std::lock_guard<std::mutex> g(FLock);
                FBusy = false;
            }
            FIdleChanged.notify_all();
        }
    }

    static void ReadRequestHead(int c)
    {
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
    }

    int FListen = -1;
    int FPort = 0;
    std::mutex FLock;
    std::condition_variable FIdleChanged;
    std::deque<std::string> FAnswers;
    bool FBusy = false;
};

AnswerServer* Server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwfuzz::EnsureApp();
    cwfuzz::SilenceMessageBoxes();
    Server = new AnswerServer; // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 200000)
        return -1; // big bodies add time, not paths
    // "#tunnel\n" first: the address is https, so the first answer is the proxy's to CONNECT.
    static const char kTunnel[] = "#tunnel\n";
    const bool tunnel = size >= sizeof kTunnel - 1 && std::memcmp(data, kTunnel, sizeof kTunnel - 1) == 0;
    if (tunnel) {
        data += sizeof kTunnel - 1;
        size -= sizeof kTunnel - 1;
    }
    Server->SetAnswers(cwfuzz::Split(data, size, "\n--next--\n", 8));

    cw::THttpCli cli;
    cw::TMemoryStream rcvd;
    cli.SetRcvdStream(&rcvd);
    // Every host goes to the local server, so relocations never leave the machine.
    cli.SetProxy("127.0.0.1");
    cli.SetProxyPort(std::to_string(Server->Port()));
    cli.SetProxyUsername("ProxyUser");
    cli.SetProxyPassword("ProxyPassword");
    cli.SetURL(tunnel ? "https://fuzz.example/t"
                      : size % 2 ? "http://User:Password@fuzz.example/page" : "http://fuzz.example/v?i=1");
    int done = 0;
    cli.OnRequestDone = [&](cw::TObject*, cw::THttpRequest, std::uint16_t) { ++done; };
    // Handlers that read what they are given, as the download window does.
    std::size_t seen = 0;
    cli.OnHeaderData = [&](cw::TObject*) { seen += cli.RcvdHeader().empty() ? 0 : cli.RcvdHeader().back().size(); };
    cli.OnDocData = [&](cw::TObject*, const char* p, int n) {
        for (int i = 0; i < n; ++i)
            seen += static_cast<unsigned char>(p[i]) == 0xFF;
    };

    bool hung = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        hung = true;
        cli.Abort();
    });
    watchdog.start(10000);
    try {
        cli.Get();
    } catch (const cw::EHttpException&) {
        // a refused answer: fine
    }
    watchdog.stop();
    if (hung)
        cwfuzz::Fail("the request did not end by itself");
    if (cli.State() != cw::httpReady)
        cwfuzz::Fail("the client is not ready after the request");
    if (done != 1)
        cwfuzz::Fail("OnRequestDone did not fire exactly once");
    Server->WaitIdle();
    return 0;
}
