// The command line's pure parts, by tables: the option parser, which argument lists are the
// command line's, input-file lists, the command line's words for the engine's failure lines,
// and what of someone else's text may reach a terminal.

#include "cli/CliOutput.h"
#include "cli/CliText.h"
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace cw;

// The parsed options as one line, so a table row can say all it expects.
std::string Describe(const TCliParse& p)
{
    if (!p.Ok)
        return "error: " + p.Error;
    const TCliOptions& o = p.Options;
    const char* commands[] = {"get", "convert", "help", "version", "list-presets"};
    std::string s = commands[static_cast<int>(o.Command)];
    s += " P=" + o.Directory + " o=" + o.NameTemplate + " f=" + std::to_string(o.Quality) +
         " t=" + std::to_string(o.Preset) + " x=" + std::to_string(o.Connections) + " j=" + std::to_string(o.Jobs) +
         " retries=" + std::to_string(o.Retries) + " timeout=" + std::to_string(o.TimeoutSeconds) +
         " proxy=" + (o.Proxy ? "'" + *o.Proxy + "'" : std::string("-"));
    for (const auto& [flag, on] : {std::pair{"overwrite", o.Overwrite},
                                   {"json", o.Json},
                                   {"quiet", o.Quiet},
                                   {"verbose", o.Verbose},
                                   {"continue", o.Continue},
                                   {"keep-video", o.KeepVideo},
                                   {"no-subs", o.NoSubtitles}})
        if (on)
            s += std::string(" ") + flag;
    if (!o.CaCertificates.empty())
        s += " cacert=" + o.CaCertificates;
    if (!o.CookieFile.empty())
        s += " cookies=" + o.CookieFile;
    if (o.RateLimit > 0)
        s += " rate=" + std::to_string(o.RateLimit);
    for (const std::string& op : o.Operands)
        s += " [" + op + "]";
    for (const std::string& f : o.InputFiles)
        s += " i[" + f + "]";
    return s;
}

const std::string kDefaults = " P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy=-";

TEST(CommandLineParse, OptionsAsDownloadToolsSpellThem)
{
    const std::pair<std::vector<std::string>, std::string> table[] = {
        {{"get", "http://a.example/"}, "get" + kDefaults + " [http://a.example/]"},
        // -P is the folder, -o the name template, -f the quality, -t the preset.
        {{"get", "-P", "out", "-f", "hd", "-t", "mp3", "u"},
         "get P=out o={title}.{ext} f=2 t=7 x=4 j=1 retries=-1 timeout=0 proxy=- [u]"},
        {{"get", "-Pout", "-fHQ", "-tmp3", "u"},
         "get P=out o={title}.{ext} f=1 t=7 x=4 j=1 retries=-1 timeout=0 proxy=- [u]"},
        {{"get", "--directory=out", "--quality=best", "--to=wav", "u"},
         "get P=out o={title}.{ext} f=3 t=8 x=4 j=1 retries=-1 timeout=0 proxy=- [u]"},
        {{"get", "--convert", "3gp", "u"}, "get P=. o={title}.{ext} f=0 t=3 x=4 j=1 retries=-1 timeout=0 proxy=- [u]"},
        {{"get", "-o", "{title}.{ext}", "u"}, "get" + kDefaults + " [u]"},
        // Flags, alone and together; -c is continue now, -q quiet, -v verbose.
        {{"get", "-c", "-q", "-v", "u"}, "get" + kDefaults + " quiet verbose continue [u]"},
        {{"get", "-qvc", "--overwrite", "--json", "u"},
         "get" + kDefaults + " overwrite json quiet verbose continue [u]"},
        {{"get", "-qP", "out", "u"},
         "get P=out o={title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy=- quiet [u]"},
        // Lists, tries, limits and the proxy.
        {{"get", "-i", "list.txt", "--input-file=-"}, "get" + kDefaults + " i[list.txt] i[-]"},
        {{"get", "-ilist.txt", "u"}, "get" + kDefaults + " [u] i[list.txt]"},
        {{"get", "--retries", "0", "--timeout", "7", "u"},
         "get P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=0 timeout=7 proxy=- [u]"},
        {{"get", "--retries=1000", "u"}, "get P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=1000 timeout=0 proxy=- [u]"},
        {{"get", "--proxy", "http://u:p@proxy.example:3128/", "u"},
         "get P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy='http://u:p@proxy.example:3128/' [u]"},
        {{"get", "--proxy=[::1]:8080", "u"},
         "get P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy='[::1]:8080' [u]"},
        {{"get", "--proxy=", "u"}, "get P=. o={title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy='' [u]"},
        {{"get", "--cacert", "ca.pem", "--limit-rate=1.5M", "--keep-video", "u"},
         "get" + kDefaults + " keep-video cacert=ca.pem rate=1572864 [u]"},
        {{"get", "--no-subs", "--keep-video", "u"}, "get" + kDefaults + " keep-video no-subs [u]"},
        {{"get", "--cookies=c.txt", "u", "--cookies", "d.txt"}, "get" + kDefaults + " cookies=d.txt [u]"},
        {{"get", "--limit-rate", "500k", "u"}, "get" + kDefaults + " rate=512000 [u]"},
        // Every field in a template of one's own.
        {{"get", "-o", "{site}-{id} {title}.{ext}", "u"},
         "get P=. o={site}-{id} {title}.{ext} f=0 t=-1 x=4 j=1 retries=-1 timeout=0 proxy=- [u]"},
        // Operands: "-" and anything after "--".
        {{"get", "-", "--", "-q", "-"}, "get" + kDefaults + " [-] [-q] [-]"},
        {{"convert", "-t", "mp3", "a.flv"},
         "convert P=. o={title}.{ext} f=0 t=7 x=4 j=1 retries=-1 timeout=0 proxy=- [a.flv]"},
        {{"convert", "--to", "mp3", "-i", "files.txt"},
         "convert P=. o={title}.{ext} f=0 t=7 x=4 j=1 retries=-1 timeout=0 proxy=- i[files.txt]"},
        // Commands of their own end the parse, whatever follows.
        {{"-V"}, "version" + kDefaults},
        {{"--version", "--bogus"}, "version" + kDefaults},
        {{"get", "-qV"}, "version" + kDefaults + " quiet"},
        {{"-h"}, "help" + kDefaults},
        {{"--list-presets"}, "list-presets" + kDefaults},
        // Errors name the option or the value.
        {{}, "error: no command given"},
        {{"fetch", "u"}, "error: unknown command 'fetch' (get or convert)"},
        {{"-q", "u"}, "error: no command given (get or convert)"},
        {{"get"}, "error: no address given"},
        {{"convert", "-t", "mp3"}, "error: no file given"},
        {{"convert", "a.flv"}, "error: convert needs -t, --to PRESET (see --list-presets)"},
        {{"get", "--bogus", "u"}, "error: unknown option --bogus"},
        {{"get", "-qz", "u"}, "error: unknown option -z"},
        {{"get", "-f"}, "error: option -f needs a value"},
        {{"get", "-f", "ultra", "u"}, "error: unknown quality 'ultra' (normal, hq, hd or best)"},
        {{"get", "-t", "ogg", "u"}, "error: unknown preset 'ogg' (see --list-presets)"},
        {{"get", "--json=yes", "u"}, "error: option --json takes no value"},
        {{"get", "--limit-rate", "0", "u"}, "error: --limit-rate takes bytes a second such as 500K or 2M, not '0'"},
        {{"get", "--cacert=", "u"}, "error: the --cacert file name is empty"},
        {{"get", "--cookies", "", "u"}, "error: the --cookies file name is empty"},
        {{"get", "--keep-video=yes", "u"}, "error: option --keep-video takes no value"},
        {{"get", "--no-subs=1", "u"}, "error: option --no-subs takes no value"},
        {{"get", "-x", "17", "u"}, "error: --connections takes a number from 1 to 16, not '17'"},
        {{"get", "-j", "0", "u"}, "error: --jobs takes a number from 1 to 64, not '0'"},
        {{"get", "-P", "", "u"}, "error: the output folder is empty"},
        {{"get", "-i", "", "u"}, "error: the --input-file name is empty"},
        {{"get", "--retries", "-1", "u"}, "error: --retries takes a number from 0 to 1000, not '-1'"},
        {{"get", "--retries", "1001", "u"}, "error: --retries takes a number from 0 to 1000, not '1001'"},
        {{"get", "--timeout", "0", "u"}, "error: --timeout takes seconds from 1 to 86400, not '0'"},
        {{"get", "--proxy", "socks5://h:1080", "u"},
         "error: --proxy takes an http proxy such as http://host:port/, not 'socks5://h:1080'"},
        {{"get", "--proxy", "http://h:99999", "u"},
         "error: --proxy takes an http proxy such as http://host:port/, not 'http://h:99999'"},
        {{"get", "--proxy", "http://:8080", "u"},
         "error: --proxy takes an http proxy such as http://host:port/, not 'http://:8080'"},
        // The name template: the fields are checked.
        {{"get", "-o", "out", "u"},
         "error: --output takes a file name template such as {title}.{ext}; the folder is -P, --directory"},
        {{"get", "-o", "{name}.{ext}", "u"},
         "error: unknown field {name} in the --output template (title, ext, site or id)"},
        {{"get", "-o", "{title.{ext}", "u"},
         "error: unknown field {title.{ext} in the --output template (title, ext, site or id)"},
        {{"get", "-o", "{title}}", "u"}, "error: unbalanced '}' in the --output template"},
        {{"get", "-o", "x{title", "u"}, "error: unbalanced '{' in the --output template"},
        {{"get", "-o", "a/{title}.{ext}", "u"},
         "error: the --output template names a file, not a folder; the folder is -P, --directory"},
        {{"get", "-o", "", "u"}, "error: the --output template is empty"},
    };
    for (const auto& [args, expected] : table) {
        std::string joined;
        for (const std::string& a : args)
            joined += "'" + a + "' ";
        EXPECT_EQ(expected, Describe(ParseCommandLine(args))) << joined;
    }
}

TEST(CommandLineParse, WhichArgumentsAreTheCommandLines)
{
    struct Row {
        std::vector<std::string> Args;
        bool Display;
        bool CommandLine;
    };
    const Row table[] = {
        {{}, false, false},
        {{"get", "u"}, true, true},
        {{"fetch"}, true, true}, // an unknown command is told so, not opened as a window
        {{"-V"}, false, true},
        {{"-v"}, true, true},
        {{"-qc"}, true, true},
        {{"--proxy=x"}, true, true},
        {{"-h"}, true, true},
        {{"-"}, true, true},
        {{"-platform", "offscreen", "-V"}, true, true},
        {{"-platform", "offscreen"}, true, false},
        {{"-style", "fusion", "convert"}, true, true},
        // The toolkit's options open the window where there is one ...
        {{"-title", "x"}, true, false},
        {{"-reverse"}, true, false},
        {{"--bogus"}, true, false},
        {{"-fn", "fixed"}, true, false},
        // ... and are a usage error where there is none.
        {{"--bogus"}, false, true},
        {{"-reverse"}, false, true},
        {{"--", "get"}, true, false},
    };
    for (const Row& r : table) {
        std::string joined;
        for (const std::string& a : r.Args)
            joined += "'" + a + "' ";
        EXPECT_EQ(r.CommandLine, WantsCommandLine(r.Args, r.Display)) << joined << "display " << r.Display;
    }
}

TEST(CommandLineParse, InputFileLinesAreTrimmedCommentedAndCheckedWithTheirNumbers)
{
    const std::string text = "# my list\n"
                             "  http://a.example/one.mp4  \r\n"
                             "\n"
                             "\t\n"
                             "not an address\n"
                             "   # indented comment\n"
                             "https://www.youtube.com/watch?v=x\r\n"
                             "ftp://b.example/two.mp4\n"
                             "http://c.example/last.mp4";
    const TAddressList list = ParseAddressList(text, "list.txt");
    EXPECT_EQ((std::vector<std::string>{"http://a.example/one.mp4", "https://www.youtube.com/watch?v=x",
                                        "http://c.example/last.mp4"}),
              list.Addresses);
    EXPECT_EQ((std::vector<std::string>{"list.txt:5: not an address: not an address",
                                        "list.txt:8: not an address: ftp://b.example/two.mp4"}),
              list.Problems);
    EXPECT_TRUE(ParseAddressList("", "-").Addresses.empty());
}

TEST(CliText, FailureLinesInTheCommandLinesWords)
{
    const std::pair<std::string, std::string> table[] = {
        {"Unable download video from http://a.example/x.mp4: the server answered 404 Not Found",
         "cannot download http://a.example/x.mp4: the server answered 404 Not Found"},
        {"Unable get html from http://a.example/page: no video found on the page",
         "cannot download http://a.example/page: no video found on the page"},
        {"Unable to save http://a.example/x.mp4: disk full", "cannot save http://a.example/x.mp4: disk full"},
        {"Convert process failed on a.mp4 (exit code 1): Invalid data",
         "cannot convert a.mp4 (exit code 1): Invalid data"},
        {"Not a local file: a.mp4", "no such file: a.mp4"},
        {"Convert process failed on a.mp4: Error while creating convert process!2 (ffmpeg was not found: install it "
         "or place it beside the program)",
         "cannot convert a.mp4: ffmpeg was not found; install the ffmpeg package"},
        {"Error while creating convert process!2 (ffmpeg was not found: install it or place it beside the program)",
         "ffmpeg was not found; install the ffmpeg package"},
        {"Error while creating convert process!13 (ffmpeg cannot be run: permission denied)",
         "ffmpeg could not be started: ffmpeg cannot be run: permission denied"},
        {"Unable download video from http://a.example/s.m3u8: the stream's tracks could not be joined: "
         "Error while creating convert process!24 (Too many open files)",
         "cannot download http://a.example/s.m3u8: the stream's tracks could not be joined: ffmpeg could not be "
         "started: Too many open files"},
        {"Unable get html from the url. Please try again later!", "cannot read the page; try again later"},
        {"Video file will be created may be used, convert process failed!",
         "cannot convert: the converted file is in use by another program"},
        // Only a beginning counts; other text is left as it is.
        {"the server said Unable to save ", "the server said Unable to save "},
        {"", ""},
    };
    for (const auto& [window, ours] : table)
        EXPECT_EQ(ours, PlainFailure(window)) << window;
}

// A page's or a transfer's failure is worded from its record, whatever sentence the window has
// for it; a conversion's line, which has no more than the sentence, is reworded from that.
TEST(CliText, FailedItemsAreWordedFromTheirRecord)
{
    auto record = [](const char* stage, TFailKind kind, const char* words) {
        TItemFailure f;
        f.Stage = stage;
        f.Kind = kind;
        f.Words = words;
        return f;
    };
    const struct {
        TItemFailure Failure;
        std::string WindowLine;
        std::string Ours;
    } table[] = {
        {record("page", fkServer, "the server answered 404 Not Found"), "Unable get html from x: something else",
         "cannot download a.example/p: the server answered 404 Not Found"},
        {record("page", fkNoVideo, ""), "", "cannot download a.example/p"},
        {record("download", fkSave, "disk full"), "Unable download video from x", "cannot save a.example/p: disk full"},
        {record("download", fkNone, "the item ended without an outcome"), "",
         "cannot download a.example/p: the item ended without an outcome"},
        {record("convert", fkNone, "not a local file"), "Not a local file: a.mp4", "no such file: a.mp4"},
        {record("", fkNone, ""), "Convert process failed on a.mp4: x", "cannot convert a.mp4: x"},
    };
    for (const auto& c : table)
        EXPECT_EQ(c.Ours, FailureText(c.Failure, "a.example/p", c.WindowLine)) << c.WindowLine;
}

TEST(CliText, OnlyMeantTextReachesTheTerminal)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> table[] = {
        {"plain text, é and 漢字", "plain text, é and 漢字"},
        // An escape sequence that would retitle the window and clear the screen.
        {"\x1b]0;TITLE\x07 \x1b[2J", fffd + "]0;TITLE" + fffd + " " + fffd + "[2J"},
        {"tab\tnew\nline\rdel\x7f", "tab" + fffd + "new" + fffd + "line" + fffd + "del" + fffd},
        // C1 controls, written as UTF-8 (U+009B is CSI) and as single bytes (taken as Latin-1).
        {"a\xC2\x9B"
         "31mb",
         "a" + fffd + "31mb"},
        {"a\x9B"
         "31mb",
         "a" + fffd + "31mb"},
        {"caf\xE9", "caf\xC3\xA9"}, // Latin-1
        // Bidirectional overrides and isolates: U+202A..U+202E, U+2066..U+2069; their neighbours stay.
        {"evil\xE2\x80\xAE"
         "4pm.exe",
         "evil" + fffd + "4pm.exe"},
        {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\xA9\xE2\x81\xAA",
         fffd + fffd + fffd + "\xE2\x80\xA9\xE2\x81\xAA"},
        // Passwords of addresses, wherever they stand.
        {"cannot download http://user:secret@host.example:8080/a?b=c@d: 404",
         "cannot download http://user:***@host.example:8080/a?b=c@d: 404"},
        {"https://u:p@ss@h/ and ftp://x:y@z", "https://u:***@h/ and ftp://x:***@z"},
        {"http://user@host/ http://host:80/ http://u:@h/", "http://user@host/ http://host:80/ http://u:@h/"},
    };
    for (const auto& [raw, shown] : table)
        EXPECT_EQ(shown, Shown(raw)) << raw;
}

TEST(CliText, JsonStringsEscapeWhatATerminalWouldObey)
{
    const std::string raw = "a\x1b[2J\xC2\x9B\xE2\x80\xAE\xE2\x80\xA8\"\\ \xE9 \xF0\x9F\x8E\xAC";
    const std::string json = TCliOutput::JsonString(raw);
    EXPECT_EQ("\"a\\u001b[2J\\u009b\\u202e\\u2028\\\"\\\\ \xC3\xA9 \xF0\x9F\x8E\xAC\"", json);
    // What a reader gets back is the text (the lone byte as Latin-1).
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("{\"v\":" + json + "}"));
    EXPECT_EQ(QString::fromUtf8("a\x1b[2J\xC2\x9B\xE2\x80\xAE\xE2\x80\xA8\"\\ \xC3\xA9 \xF0\x9F\x8E\xAC"),
              doc.object()["v"].toString());
}

} // namespace
