#pragma once
// Per-command packet counts of a server: how many packets of each command byte it received
// and sent, and how many bytes they had, from process start to exit. The server dispatch
// counts what it runs, the send stream what it queues. The shared object (GetInstance) is
// created on first use, appends its report at process exit and is never destroyed, so code
// running in other objects' destructors may still count. Recv/Send: any thread, without a lock
// (relaxed atomic counters: a report taken while packets are counted may see a packet's count
// before its bytes, never lose one).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

class CPacketStatistics
{
public:
    // Report files switch to the next number once they hold this much.
    static constexpr std::uint64_t MaxFileBytes = 0x3200000;   // 52428800 bytes, 50 MiB

    struct Pair
    {
        double bytes = 0;
        double count = 0;
    };

    // The process-wide statistics; the first call registers the report at exit.
    static CPacketStatistics& GetInstance();

    // Counters at 0, start time `start` (calendar seconds).
    explicit CPacketStatistics(std::time_t start = std::time(nullptr));
    CPacketStatistics(const CPacketStatistics&) = delete;
    CPacketStatistics& operator=(const CPacketStatistics&) = delete;

    // Counts one packet of `command` with `bytes` bytes. Any thread; no update is lost.
    void Recv(std::uint8_t command, std::uint32_t bytes);
    void Send(std::uint8_t command, std::uint32_t bytes);
    // Counts `packets` sent packets of `command` with `bytes` bytes in all (the same packet to
    // many peers, counted once).
    void Send(std::uint8_t command, std::uint64_t bytes, std::uint64_t packets);

    Pair GetRecv(std::uint8_t command) const;
    Pair GetSend(std::uint8_t command) const;

    // Appends the report to <base>/Statistics-<base>-NNNNN.log, <base> being the program's
    // base name, relative to the working directory. False (and a log line) when the directory
    // or the file cannot be made or written. Run once, at exit, for the shared object.
    [[nodiscard]] bool Report() const;
    // As Report() into `directory` with files named after `baseName`, with `now` as the end time.
    [[nodiscard]] bool ReportTo(const char* directory, const char* baseName, std::time_t now) const;

    // The report text with "\n" line ends (the file gets CR LF). Per-second figures divide by
    // the whole seconds since the start; a run shorter than one second divides by 1 second.
    std::string FormatReport(std::time_t now) const;

private:
    struct Counter
    {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> count{0};
    };
    static void Count(Counter& counter, std::uint64_t bytes, std::uint64_t packets = 1);
    static Pair Read(const Counter& counter);

    const std::time_t m_start;
    Counter m_recv[256];
    Counter m_send[256];
};
