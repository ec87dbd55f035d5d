#pragma once
// The process report a server sends its local agent every five seconds: one 1064-byte packet
// (command 0x30, unenciphered, uncompressed) with the process id, the framework's status word,
// the program file, the server's name and its command line. All integers little-endian.
// Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ZirProcessReport
{
inline constexpr std::size_t Size = 1064;
inline constexpr std::uint8_t StartByte = 0xFF;
inline constexpr std::uint8_t Command = 0x30;
inline constexpr std::size_t PidOffset = 12;
inline constexpr std::size_t StatusOffset = 16;
inline constexpr std::size_t PathOffset = 24;
inline constexpr std::size_t PathSize = 260;
inline constexpr std::size_t NameOffset = 284;
inline constexpr std::size_t NameSize = 260;
inline constexpr std::size_t CommandLineOffset = 544;
inline constexpr std::size_t CommandLineSize = 520;

using Report = std::array<char, Size>;

// The report's bytes. Texts longer than their field (less its terminating zero) are cut.
Report Build(std::uint32_t processId, std::uint32_t status, const std::string& programPath,
             const std::string& name, const std::string& commandLine);

// The full path of the running program file.
std::string OwnProgramPath();
// The running process's command line as the system reports it: its words joined with blanks.
std::string OwnCommandLine();
} // namespace ZirProcessReport
