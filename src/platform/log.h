// One-line log messages on stderr, safe to call from any thread. A caller never waits for
// the stream: lines are queued and written by a thread of their own, and dropped (then
// counted in the log) while the stream takes none. Control characters of a message are
// written as escapes (\r, \n, \t, \xHH), so one message stays one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

void LogLine(std::string_view message);

// Writes `line` as it is, without a time stamp, on a line of its own (a JSON access log
// line). The caller makes sure it holds no line break.
void LogPreparedLine(std::string line);

// How many lines were dropped since the process started because the stream took none.
std::uint64_t DroppedLogLines();

// The current time in RFC 3339 with milliseconds, UTC: "2026-12-18T10:42:07.123Z".
std::string UtcTimestamp();

// What replaces the platform's error box: "Application Error: <type>: <message>".
void ShowApplicationError(std::string_view type_name, std::string_view message);

// Waits (at most 2 s) until the queued lines are written: before the process reports that
// it is ready, and before it ends without running its exit handlers. Normal exit flushes
// by itself.
void FlushLog();

}  // namespace kiv
