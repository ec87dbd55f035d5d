#pragma once
// The little of the Redis wire protocol (RESP 2) the fan-out load program needs: encoding a
// command as an array of bulk strings, and an incremental parser of the replies and pushes a
// server sends (simple strings, errors, integers, bulk strings, arrays). No library; one
// connection per parser, one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Resp
{
// "*<n>\r\n" followed by "$<len>\r\n<bytes>\r\n" per argument.
std::string EncodeCommand(const std::vector<std::string_view>& args);

struct Value
{
    char type = 0;             // '+', '-', ':', '$', '*'
    std::string text;          // simple string, error or bulk string ("" for a null bulk)
    long long integer = 0;     // ':' value, or the length of '$' / '*' (-1 for null)
    std::vector<Value> items;  // '*' elements
};

class CParser
{
public:
    void Feed(const char* data, std::size_t length) { m_buffer.append(data, length); }
    // The next complete value; false when more bytes are needed.
    bool Next(Value& out);
    // True when the stream held something that is not RESP.
    bool IsBroken() const { return m_broken; }

private:
    // Parses one value at m_buffer[pos]; false when incomplete (pos unchanged then).
    bool Parse(std::size_t& pos, Value& out);

    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_broken = false;
};
} // namespace Resp
