/*
 * Turns a command's arguments into one RESP request and cuts a received byte stream into reply
 * values. Bytes pile up in one buffer; Next parses from the first unconsumed byte and moves past a
 * value only once it is complete. A value that has arrived in part is parsed again from its start
 * on a later call.
 */
#include "RespClient.h"

#include <cstdlib>

namespace Resp
{
std::string EncodeCommand(const std::vector<std::string_view>& args)
{
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (std::string_view a : args)
    {
        out += "$" + std::to_string(a.size()) + "\r\n";
        out.append(a.data(), a.size());
        out += "\r\n";
    }
    return out;
}

bool CParser::Next(Value& out)
{
    if (m_broken)
        return false;
    std::size_t pos = m_start;
    // Cleared because Parse appends array items: what an incomplete try left behind would
    // otherwise show up twice.
    out = Value{};
    if (!Parse(pos, out))
        return false;
    m_start = pos;
    // Drop consumed bytes now and then, not on every value.
    if (m_start > 65536 && m_start * 2 > m_buffer.size())
    {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    return true;
}

bool CParser::Parse(std::size_t& pos, Value& out)
{
    std::size_t p = pos;
    if (p >= m_buffer.size())
        return false;
    std::size_t eol = m_buffer.find("\r\n", p);
    if (eol == std::string::npos)
        return false;
    out.type = m_buffer[p];
    std::string line = m_buffer.substr(p + 1, eol - p - 1);
    p = eol + 2;
    switch (out.type)
    {
    case '+':
    case '-':
        out.text = line;
        break;
    case ':':
        out.integer = std::strtoll(line.c_str(), nullptr, 10);
        break;
    case '$': {
        out.integer = std::strtoll(line.c_str(), nullptr, 10);
        if (out.integer >= 0)
        {
            std::size_t n = static_cast<std::size_t>(out.integer);
            // The 2 is the closing CRLF: after "$3" five more bytes must be there.
            if (m_buffer.size() < p + n + 2)
                return false;
            out.text.assign(m_buffer, p, n);
            p += n + 2;
        }
        break;
    }
    case '*': {
        out.integer = std::strtoll(line.c_str(), nullptr, 10);
        for (long long i = 0; i < out.integer; ++i)
        {
            Value item;
            if (!Parse(p, item))
                return false;
            out.items.push_back(std::move(item));
        }
        break;
    }
    default:
        m_broken = true;
        return false;
    }
    // Written back only on success, so a failure inside a nested array leaves the caller's
    // position where it was.
    pos = p;
    return true;
}
} // namespace Resp
