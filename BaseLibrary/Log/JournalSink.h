#pragma once
// Every log entry also on the system journal, for a server run as a service: one line per entry
// on standard error, which the service manager connects to the journal, starting with the
// journal's "<N>" priority (ERR 3, WRN 4, every other kind 6) and with every control character
// escaped, so that `journalctl -u castellan -p warning` shows the errors and warnings and no
// entry can span or forge lines. The log files stay as they are; the journal gets a copy.
// A line that the journal cannot take at once (its socket is full) is dropped from the journal
// only, and counted: no logging thread ever waits for the journal.
// One sink per process. Install/Uninstall from the main thread; the rest from any thread.

#include <cstddef>
#include <cstdint>

#include "BaseLibrary/Log/ServerLog.h"

class CJournalSink
{
public:
    // Longest line handed to the journal; a longer entry is cut (the file keeps it whole).
    static constexpr std::size_t MaxLine = 16 * 1024;

    // Whether this process should copy its entries to the journal: ZIR_JOURNAL=1 says yes and
    // ZIR_JOURNAL=0 no; otherwise yes when standard error is the stream the service manager
    // named in JOURNAL_STREAM (device:inode), which is what a service started by it has.
    static bool IsWanted();
    // Starts copying every log's entries to `fd` (standard error unless told). Returns whether
    // the sink is now installed.
    static bool Install(int fd = 2);
    static void Uninstall();
    // Whether it is installed. Async-signal-safe: the crash report asks it.
    static bool IsInstalled();
    // Lines the journal could not take at once.
    static std::uint64_t DroppedLines();

    // What a line a program writes to standard error itself starts with, so that the journal
    // files it at the priority of `kind`: "<3>" for LOG_ERR and so on while the sink is
    // installed, "" otherwise (a terminal shows no prefix). Any thread.
    static const char* LinePrefix(LogKind kind);

    // The journal's priority of an entry of `kind`.
    static int Priority(LogKind kind);
    // The journal line of one entry (its CR LF left out, control characters escaped), with
    // "<N>" in front and a line feed at the end, written to out (size bytes, zero-terminated).
    // `source` names the log when it is not the program's general log (empty otherwise).
    // Returns the line's length.
    static std::size_t FormatLine(LogKind kind, const char* source, const char* entry, std::size_t length, char* out,
                                  std::size_t size);
};
