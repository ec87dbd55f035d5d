#pragma once
// What castellan checks and prepares before it opens its files and ports, and the operator's
// wording of what went wrong: each problem text says what failed and what to do about it.
// Main thread, at start-up.

#include <cstdint>
#include <string>

namespace CastellanStartup
{
// The log directory: created with mode 0750 (whatever the umask) when missing; false with a
// problem text when it cannot be made or castellan may not write to it.
bool PrepareLogDirectory(const std::string& directory, std::string& problem);

// The database file: created empty with mode 0600 (whatever the umask) when missing, so the
// password hashes are never readable by others (*created is then true). False with a problem
// text when the file cannot be made, read or written, or is not a database.
bool PrepareDatabaseFile(const std::string& path, bool* created, std::string& problem);
// A warning for an existing database that others may read (empty when it is private).
std::string DatabaseModeWarning(const std::string& path);
// A warning for a StatServer address of the server-group file that is no dotted IPv4 address
// (empty when it is one, or when none is set).
std::string StatServerAddressWarning(const std::string& address, const std::string& file);

// Why a listener on address (empty: all) and port could not be opened, in the operator's words;
// what names the listener ("console"), option the command-line option that sets its port.
std::string DescribeListenFailure(const char* what, const char* option, const std::string& address,
                                  std::uint16_t port);
} // namespace CastellanStartup
