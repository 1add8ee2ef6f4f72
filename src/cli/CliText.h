#pragma once
// What the command line prints of texts it did not write itself: failure reasons, titles and
// file names that came from a server or a page, addresses the user gave. Such text reaches a
// terminal only after two steps:
//   - a password in an address ("http://user:secret@host/") reads "***";
//   - control characters (C0, DEL, C1) and the Unicode bidirectional overrides and isolates
//     (U+202A..U+202E, U+2066..U+2069) read U+FFFD, so a name cannot move the cursor, retitle the
//     window, clear the screen or make text run backwards.
// Bytes that are not UTF-8 are taken as Latin-1, as JSON strings take them.
//
// A failed item's line is worded from its typed record (FailureText); only a conversion's lines
// and the engine's notes, which carry no more than the window's sentence, are reworded from it
// (PlainFailure).

#include "engine/RunEngine.h"
#include "platform/Utf8.h"

#include <cstdint>
#include <string>

namespace cw {

// "scheme://user:***@host/..." for every address in text.
std::string MaskPasswords(const std::string& text);
// Unsafe code points replaced by U+FFFD; every other character as UTF-8.
std::string TerminalSafe(const std::string& text);
// Both: what a line of ours may contain of someone else's text.
std::string Shown(const std::string& text);

// The command line's words for a failure line or note of the engine (the window keeps its own):
// "Unable download video from X: why" reads "cannot download X: why", a converter that is not
// installed "ffmpeg was not found; install the ffmpeg package", and so on. Other text is left
// as it is.
std::string PlainFailure(const std::string& line);

// The command line's line for a failed item, item being the item as the user wrote it: a page
// or a transfer that failed reads "cannot download <item>: <words>" ("cannot save ..." when the
// file could not be saved), by the failure's stage, kind and words; a conversion's line is
// windowLine in PlainFailure's words.
std::string FailureText(const TItemFailure& failure, const std::string& item, const std::string& windowLine);

// "812 B", "4.8 KB", "12.0 MB", "1.3 GB" (units of 1024).
std::string SizeText(std::int64_t bytes);
// "0.4 s", "12.3 s", "2 min 5 s", "1 h 4 min".
std::string DurationText(std::int64_t ms);

} // namespace cw
