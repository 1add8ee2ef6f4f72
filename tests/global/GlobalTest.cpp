#include "global/Global.h"
#include "platform/Shell.h"
#include "platform/Streams.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace cw;

namespace {

const std::string kPrefix = "http://www.youtube.com/watch?v=";

TEST(GlobalConstants, AreTheRealSiteNamesAndTheCanonicalPrefix)
{
    EXPECT_STREQ(YoutubeDomain, "youtube.com");
    EXPECT_STREQ(MetacafeDomain, "metacafe.com");
    EXPECT_STREQ(GoogleDomain, "video.google.com");
    EXPECT_EQ(std::string(YoutubeWatchPrefix), kPrefix);
    EXPECT_STREQ(ProductTitle, "Ostrelle Clipwarden");
    EXPECT_STREQ(ProductVersion, "1.2");
}

struct AddressCase {
    const char* Text;
    bool Expected;
};

TEST(IsVideoAddress, DecidesBySiteThenWatch)
{
    const AddressCase cases[] = {
        {"http://www.youtube.com/watch?v=abc", true},
        {"HTTP://WWW.YOUTUBE.COM/WATCH?V=ABC", true},
        {"http://www.metacafe.com/watch/123/clip/", true},
        {"http://www.metacafe.com/channels/x/", false},
        {"http://video.google.com/videoplay?docid=1", true},
        {"any text mentioning VIDEO.GOOGLE.COM", true},
        {"http://www.youtube.com/user/someone", false},
        // The YouTube rule decides alone, even when the Google domain is there too.
        {"http://www.youtube.com/user/x?ref=video.google.com", false},
        {"", false},
        {"watch", false},
        {"C:\\videos\\clip.flv", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsVideoAddress(c.Text), c.Expected) << c.Text;
}

// Any other web address stands alone; only media file links are "media file addresses".
TEST(IsWebAddress, AbsoluteHttpAddressesAloneAndMediaFileLinks)
{
    const struct {
        const char* Text;
        bool Web;
        bool Media;
    } cases[] = {
        {"https://news.example.org/2026/article", true, false},
        {"HTTP://cdn.example.org/a/clip.MP4?sig=1#t=3", true, true},
        {"https://user:pw@cdn.example.org:8443/v.webm", true, true},
        {"http://example.org/song.opus", true, true},
        {"http://example.org/clip.mp4/", true, false},
        {"http://example.org/clip.mp4.html", true, false},
        {"http://example.org/?file=clip.mp4", true, false},
        {"see https://example.org/clip.mp4", false, false},
        {"https://example.org/a clip.mp4", false, false},
        {"https://example.org/clip.mp4\r", false, false},
        {"https:///clip.mp4", false, false},
        {"ftp://example.org/clip.mp4", false, false},
        {"example.org/clip.mp4", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsWebAddress(c.Text), c.Web) << c.Text;
        EXPECT_EQ(IsMediaFileAddress(c.Text), c.Media) << c.Text;
    }
}

struct NormalizeCase {
    std::string Input;
    std::string Expected;
};

TEST(NormalizeVideoAddress, RewritesOnlyTheYoutubeForms)
{
    const std::string ids = "http://www.youtube.com/watch_videos?video_ids=AAA%2CBBB%2CCCC";
    const NormalizeCase cases[] = {
        // Plain watch addresses stay as they are, in any case.
        {"http://www.youtube.com/watch?v=abc", "http://www.youtube.com/watch?v=abc"},
        {"HTTP://WWW.YOUTUBE.COM/WATCH?V=Abc", "HTTP://WWW.YOUTUBE.COM/WATCH?V=Abc"},
        // Identifier in a fragment after /watch.
        {"http://www.youtube.com/watch#!v=Xy_1&feature=x", "http://www.youtube.com/watch?v=Xy_1&feature=x"},
        {"http://www.youtube.com/watch?feature=player&v=Q9", "http://www.youtube.com/watch?v=Q9"},
        {"http://www.YouTube.com/Watch#!V=Qq", "http://www.YouTube.com/Watch?V=Qq"},
        {"http://www.youtube.com/watch#nothing", "http://www.youtube.com/watch#nothing"},
        // Playlists: the index selects the entry; past the end the last one reached.
        {ids, kPrefix + "AAA"},
        {ids + "&index=0", kPrefix + "AAA"},
        {ids + "&index=1", kPrefix + "BBB"},
        {ids + "&index=2", kPrefix + "CCC"},
        {ids + "&index=5", kPrefix + "CCC"},
        {ids + "&index=x1", kPrefix + "AAA"},
        {"http://www.youtube.com/watch_videos?index=1&video_ids=AAA%2cBBB&type=0", kPrefix + "BBB"},
        {"http://www.youtube.com/watch_videos?video_ids=ONE&feature=x", kPrefix + "ONE&feature=x"},
        {"http://www.youtube.com/watch_videos?video_ids=ONE%2cTWO", kPrefix + "ONE%2cTWO"}, // exact %2C here
        {"http://www.youtube.com/watch_videos?index=1", kPrefix},
        {"http://www.youtube.com/watch_videos?type=0", kPrefix},
        // Everything else comes back unchanged.
        {"http://www.metacafe.com/watch/1/x/", "http://www.metacafe.com/watch/1/x/"},
        {"http://video.google.com/videoplay?docid=-12", "http://video.google.com/videoplay?docid=-12"},
        {"/home/me/clip.flv", "/home/me/clip.flv"},
        {"http://www.youtube.com/user/x", "http://www.youtube.com/user/x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeVideoAddress(c.Input), c.Expected) << c.Input;
}

// A title reads the same as a name: separators become dashes rather than vanish, and nothing in
// the name can hide the file, spoof its extension or fail to decode.
TEST(CleanFileName, KeepsTitlesReadableAndHarmless)
{
    const struct {
        std::string Title;
        std::string Expected;
    } cases[] = {
        {"a/b: c?", "a-b - c"},
        {"a/b: c?* | d\\e.mp4", "a-b - c - d-e.mp4"},
        {"12:30 <live>", "12-30 -live-"},
        {std::string("x\x01y\x1fz\tq\0r", 10), "xyzqr"},
        {"Say \"hi\"  now.flv", "Say \"hi\"  now.flv"},
        {"caf\xe9 \x7f\xff", "caf\xc3\xa9 \xc3\xbf"},           // stray bytes are Latin-1
        {"caf\xc3\xa9.mp4", "caf\xc3\xa9.mp4"},                   // UTF-8 stays as it is
        {"evil\xe2\x80\xaegpj.mp4", "evilgpj.mp4"},              // U+202E right-to-left override
        {"a\xe2\x81\xa6" "b\xe2\x80\x8f" "c\xc2\x85" "d", "abcd"},         // an isolate, RLM, C1 NEL
        {".bashrc", "bashrc"},
        {"-rf *", "rf "},
        {" ..hidden.mp4", "hidden.mp4"},
        {"*/:<>?\\|", "video"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanFileName(c.Title), c.Expected) << c.Title;
}

// Names from hostile titles, each created for real: too long for the file system (even with
// ".part.meta" beside it), or empty, or only dots and blanks (a hidden file, or the folder).
TEST(CleanFileName, EveryResultCanBeCreatedWithItsPartFiles)
{
    std::string cjk90;
    for (int i = 0; i < 90; ++i)
        cjk90 += "\xe6\xbc\xa2"; // U+6F22, three bytes
    const std::string bytes300(300, 'a');
    const std::string dots300(300, '.');
    struct Case {
        std::string Title;
        std::string Expected; // "" when only the shape is checked below
    };
    const Case cases[] = {
        {cjk90 + ".flv", ""},  {"xy" + cjk90 + ".mp4", ""}, // the cut falls elsewhere inside a character
        {bytes300, ""},        {bytes300 + ".flv", ""},     {dots300 + "a.flv", "a.flv"},
        {".flv", "video.flv"}, {" . .flv", "video.flv"},    {"..", "video"},
        {"", "video"},         {"*/:<>?\\|", "video"},      {"Vol. 2 of 3", "Vol. 2 of 3"},
    };
    char tmpl[] = "/tmp/cw-names-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    for (const Case& c : cases) {
        const std::string name = CleanFileName(c.Title);
        SCOPED_TRACE(name);
        if (!c.Expected.empty()) {
            EXPECT_EQ(name, c.Expected);
        }
        EXPECT_LE(name.size(), MaxCleanFileNameBytes);
        EXPECT_NE(name[0], '.');
        const std::size_t dot = c.Title.rfind('.');
        if (dot != std::string::npos && c.Title.size() - dot == 4) {
            EXPECT_EQ(name.substr(name.size() - 4), c.Title.substr(dot)) << "the extension is kept";
        }
        // Never half a character: after the cut every multi-byte character is whole.
        if (c.Title.find('\xe6') != std::string::npos) {
            const std::string stem = name.substr(0, name.rfind('.'));
            EXPECT_EQ((stem.size() - stem.find('\xe6')) % 3, 0u);
        }
        // The longest helper a numbered name of a stream's audio track keeps beside it.
        const std::size_t extAt = std::min(name.size(), name.rfind('.'));
        const std::string numbered = name.substr(0, extAt) + " (999)" + name.substr(extAt);
        for (const std::string& file : {name, name + ".part", name + ".part.meta.tmp",
                                        numbered + ".audio.part.meta.tmp", numbered + ".audio.part.s99999"}) {
            const fs::path path = dir / file;
            std::ofstream out(path);
            EXPECT_TRUE(out.good()) << "cannot create " << file;
            out.close();
            EXPECT_TRUE(fs::is_regular_file(path));
            fs::remove(path);
        }
    }
    fs::remove_all(dir);
}

TEST(TwoDigitText, PadsSingleDigits)
{
    EXPECT_EQ(TwoDigitText(0), "00");
    EXPECT_EQ(TwoDigitText(5), "05");
    EXPECT_EQ(TwoDigitText(9), "09");
    EXPECT_EQ(TwoDigitText(10), "10");
    EXPECT_EQ(TwoDigitText(123), "123");
    EXPECT_EQ(TwoDigitText(-3), "-3");
}

TEST(FormatKilobytes, RoundsUpAndGroupsDigits)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {1, "1"},
        {1024, "1"},
        {1025, "2"},
        {999 * 1024, "999"},
        {1000 * 1024, "1,000"},
        {1234 * 1024, "1,234"},
        {1234 * 1024 - 1, "1,234"},
        {1234567LL * 1024, "1,234,567"},
        {std::numeric_limits<std::int64_t>::max(), "9,007,199,254,740,992"},
        {-2048, "-2"},
        {std::numeric_limits<std::int64_t>::min(), "-9,007,199,254,740,992"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(FormatKilobytes(bytes), text) << bytes;
}

TEST(ProxyFromList, ReadsOneEntryOrTheProtocolsOwn)
{
    struct Case {
        const char* List;
        const char* Protocol;
        const char* Host;
        int Port;
    } cases[] = {
        {"proxy:8080", "http", "proxy", 8080},
        {"ftp=f:21;http=proxy:8080;https=s:443", "http", "proxy", 8080},
        {"ftp=f:21;https=s:443;http=proxy:8080", "http", "proxy", 8080},
        {"ftp=f:21;http=proxy:8080;https=s:443", "https", "s", 443},
        {"HTTP=proxy:8080", "http", "HTTP=proxy", 8080}, // the protocol name is matched exactly
        {"proxy", "http", "", 0},
        {"proxy:abc", "http", "proxy", 0},
        {"", "http", "", 0},
    };
    for (const auto& c : cases) {
        std::string host = "stale";
        int port = -1;
        ProxyFromList(c.List, c.Protocol, host, port);
        EXPECT_EQ(host, c.Host) << c.List;
        EXPECT_EQ(port, c.Port) << c.List;
    }
}

// Puts an environment variable back as it was.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : FName(name)
    {
        if (const char* v = std::getenv(name)) {
            FHad = true;
            FValue = v;
        }
    }
    ~EnvGuard()
    {
        if (FHad)
            ::setenv(FName.c_str(), FValue.c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }

private:
    std::string FName;
    bool FHad = false;
    std::string FValue;
};

TEST(SystemProxyFunctions, FollowTheEnvironment)
{
    EnvGuard lower("http_proxy"), upper("HTTP_PROXY");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    std::string host = "x";
    int port = 1;
    EXPECT_FALSE(IsProxyEnabled());
    EXPECT_EQ(GetSystemProxy(), "");
    GetProxyForProtocol("http", host, port);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);

    ::setenv("http_proxy", "http://user:secret@cache.example:3128/", 1);
    EXPECT_TRUE(IsProxyEnabled());
    EXPECT_EQ(GetSystemProxy(), "cache.example:3128");
    GetProxyForProtocol("http", host, port);
    EXPECT_EQ(host, "cache.example");
    EXPECT_EQ(port, 3128);
}

// ---- IsFileInUse

class TempDir : public ::testing::Test {
protected:
    std::string File(const std::string& name, const std::string& content = "data") { return Tmp.Write(name, content); }
    cwtest::TempDir Tmp{"cw-global"};
    fs::path Dir = Tmp.Path();
};

using IsFileInUseTest = TempDir;

TEST_F(IsFileInUseTest, MissingFilesAndFoldersAreNotInUse)
{
    EXPECT_FALSE(IsFileInUse((Dir / "missing.flv").string()));
    EXPECT_FALSE(IsFileInUse(Dir.string()));
    EXPECT_FALSE(IsFileInUse(""));
}

TEST_F(IsFileInUseTest, FreeFileIsNotInUseAndStaysUnlocked)
{
    std::string path = File("free.flv");
    EXPECT_FALSE(IsFileInUse(path));
    EXPECT_FALSE(IsFileInUse(path)); // the first test let go of its lock
    TFileStream s(path, fmOpenReadWrite | fmShareExclusive);
}

TEST_F(IsFileInUseTest, ExclusiveStreamInThisProcessMakesItInUse)
{
    std::string path = File("busy.flv");
    {
        TFileStream s(path, fmOpenReadWrite | fmShareExclusive);
        EXPECT_TRUE(IsFileInUse(path));
    }
    EXPECT_FALSE(IsFileInUse(path));
}

TEST_F(IsFileInUseTest, FileHeldByAnotherProcessIsInUse)
{
    std::string path = File("other.flv");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Hold the file the way an exclusive TFileStream does, until the parent says so.
        try {
            TFileStream s(path, fmOpenReadWrite | fmShareExclusive);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(IsFileInUse(path));
    (void)!::write(release[1], &c, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(IsFileInUse(path));
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST_F(IsFileInUseTest, FileThatCannotBeOpenedForWritingIsInUse)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens read-only files for writing";
    std::string path = File("readonly.flv");
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_TRUE(IsFileInUse(path));
}

// ---- BrowseForFolder

class ShellAnswer {
public:
    explicit ShellAnswer(std::optional<std::string> answer)
    {
        Shell::Handlers h;
        h.ChooseFolder = [this, answer](const std::string& title) {
            Titles.push_back(title);
            return answer;
        };
        FPrevious = Shell::SetHandlers(std::move(h));
    }
    ~ShellAnswer() { Shell::SetHandlers(std::move(FPrevious)); }
    std::vector<std::string> Titles;

private:
    Shell::Handlers FPrevious;
};

using BrowseForFolderTest = TempDir;

TEST_F(BrowseForFolderTest, ChosenFolderIsReturned)
{
    ShellAnswer shell(Dir.string());
    std::string folder;
    EXPECT_TRUE(BrowseForFolder("Please select the directory to add", "", folder));
    EXPECT_EQ(folder, Dir.string());
    ASSERT_EQ(shell.Titles.size(), 1u);
    EXPECT_EQ(shell.Titles[0], "Please select the directory to add");
}

TEST_F(BrowseForFolderTest, CancelKeepsAnExistingFolderAndClearsAMissingOne)
{
    ShellAnswer shell(std::nullopt);
    std::string folder = Dir.string();
    EXPECT_FALSE(BrowseForFolder("t", "", folder));
    EXPECT_EQ(folder, Dir.string());

    folder = (Dir / "typed-but-missing").string();
    EXPECT_FALSE(BrowseForFolder("t", "", folder));
    EXPECT_EQ(folder, "");

    folder = File("a-file-not-a-folder");
    EXPECT_FALSE(BrowseForFolder("t", "", folder));
    EXPECT_EQ(folder, "");
}

TEST(BrowseForFolderNoShell, WithoutAChooserIsCancelled)
{
    Shell::Handlers previous = Shell::SetHandlers({});
    std::string folder = "/";
    EXPECT_FALSE(BrowseForFolder("t", "", folder));
    EXPECT_EQ(folder, "/");
    Shell::SetHandlers(std::move(previous));
}

} // namespace
