#pragma once
// The portal's user-count request: its text, and one plain TCP send of it with a bounded connect.
// castellan sends one request per reported server from its process thread, so the connect gives
// up after ConnectTimeoutMs: a portal that does not answer cannot hold up consoles and agents.
// Free functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace PelorinRequest
{
constexpr int ConnectTimeoutMs = 2000;
constexpr std::size_t MaxRequestLength = 3192;

// The value as it may stand in the request's query: unchanged when it holds only characters that
// need no escaping in a URL (letters, digits, '-', '.', '_', '~'); otherwise every other byte is
// written as %XX (so a blank or an '&' in a group name cannot break the request).
std::string EncodeQueryValue(const char* value);

// "GET /gamestatic/game_conn.asp?gameid=<id>&servername=<group>-<zone>-<channel>&conncount=<n>\n\n"
// with game ID and group name encoded as above; cut to MaxRequestLength - 1 characters.
std::string Format(const char* gameId, const char* groupName, int zone, int channel, int count);

// Outcome of Send: which step failed (the log names it) and the system's error code.
enum class Step
{
    Sent,
    Socket,  // the socket could not be created
    Connect, // connect refused, failed or timed out (ETIMEDOUT), or no portal address
    Send,    // the text could not be sent whole
};
struct Result
{
    Step step = Step::Sent;
    int error = 0;
};

// Connects to the IPv4 address (the 32-bit value in network byte order as stored in memory, i.e.
// what inet_pton gives) and port (host order), waiting at most timeoutMs; sends the text once,
// shuts the sending direction down and closes. No answer is read. Address 0 or port 0 is
// refused as a connect failure without trying.
Result Send(std::uint32_t address, std::uint16_t port, const std::string& text, int timeoutMs = ConnectTimeoutMs);
} // namespace PelorinRequest
