#include "Registrar/Core/Cli/CliCommand.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/RegistrarEditor.h"

namespace RegistrarCli
{
Context::Context() = default;
Context::~Context() = default;

std::string Context::Label() const
{
    std::string label = command->group;
    if (command->name)
        label += std::string(" ") + command->name;
    return label;
}

int Context::Fail(int status, const char* format, ...)
{
    std::fprintf(err, "registrar: %s: ", Label().c_str());
    va_list list;
    va_start(list, format);
    std::vfprintf(err, format, list);
    va_end(list);
    std::fputc('\n', err);
    failed = status;
    return status;
}

// ---- small parsers and output ------------------------------------------------------------------

bool ParseNumber(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= maximum;
}

bool ParseKey(const std::string& text, std::uint32_t& key)
{
    unsigned long long value = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, value))
        return false;
    key = static_cast<std::uint32_t>(value);
    return true;
}

namespace
{
// Length of the well-formed UTF-8 character at text[i], 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5                 ? 4
                                                                     : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}
} // namespace

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = Utf8Length(text, i);
        if (length == 0)
        {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1)
        {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c == '"' || c == '\\')
            out += static_cast<char>('\\'), out += static_cast<char>(c);
        else if (c < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string Field(const char* field, std::size_t size)
{
    return std::string(field, ::strnlen(field, size - 1));
}

void CopyField(char* field, std::size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void Wipe(std::string& text)
{
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

bool ReadLine(std::FILE* in, std::string& line)
{
    line.clear();
    int ch;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n')
        line += static_cast<char>(ch);
    if (ch == EOF && line.empty())
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

CListOutput::CListOutput(Context& c, const char* heading) : m_c(c), m_json(c.args.Has("--json"))
{
    std::fputs(m_json ? "[" : heading, m_c.out);
}

const char* CListOutput::Separator()
{
    const char* separator = m_separator;
    m_separator = ",";
    return separator;
}

void CListOutput::End()
{
    if (m_json)
        std::fputs("]\n", m_c.out);
}

// ---- the store ----------------------------------------------------------------------------------

std::string Reason(const char* error)
{
    if (!error || !*error)
        return "see the registrar log";
    std::string reason = error;
    if (std::strstr(error, "locked") || std::strstr(error, "busy"))
        return reason + "; another program holds the database locked: try again once it is done";
    return reason + "; see the registrar log";
}

int StoreFail(Context& c, const std::string& failure)
{
    return c.Fail(ExitFailed, "%s (%s)", failure.c_str(), Reason(c.db->GetSQLite().GetLastError()).c_str());
}

std::string DatabasePath(const Context& c)
{
    const std::string* given = c.args.Value("--db");
    return given ? *given : CCastellanDB::DefaultPath;
}

bool OpenStore(Context& c, bool mayCreate)
{
    const std::string path = DatabasePath(c);
    std::error_code ec;
    if (!mayCreate && !std::filesystem::exists(path, ec))
    {
        c.Fail(ExitFailed, "there is no database file '%s' (give the right one with --db FILE)", path.c_str());
        return false;
    }
    if (mayCreate && !std::filesystem::exists(path, ec))
    {
        // The file holds the operators' password hashes: a new one is readable by its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            ::close(fd);
            std::fprintf(c.out, "created the management database %s\n", path.c_str());
        }
    }
    c.db = std::make_unique<CCastellanDB>();
    if (!c.db->Initialize(path.c_str()))
    {
        const char* error = c.db->GetSQLite().GetLastError();
        const bool locked = std::strstr(error, "locked") || std::strstr(error, "busy");
        c.Fail(ExitFailed, "cannot open the database '%s'%s%s (%s)", path.c_str(), *error ? ": " : "", error,
               locked ? "another program holds it locked: try again once it is done"
                      : "check the path and its permissions");
        return false;
    }
    c.runInfos = std::make_unique<CBailiffManager>(*c.db);
    c.users = std::make_unique<CToolUserManager>(*c.db);
    c.editor = std::make_unique<CRegistrarEditor>(*c.runInfos, *c.users);
    c.editor->AuditAs(&c.db->GetAuditTrail(), CRegistrarEditor::AuditOperator());
    return true;
}

bool ReadRows(Context& c, int infoType, CBailiffManager::InfoMap& rows)
{
    if (c.runInfos->Get(infoType, rows))
        return true;
    StoreFail(c, "the list could not be read");
    return false;
}

std::size_t RunInfosWith(const CBailiffManager& runInfos, std::uint32_t ServerManage::RunInfo::*field,
                         std::uint32_t key)
{
    std::size_t count = 0;
    for (const auto& entry : runInfos.GetRunInfoMap())
        if (entry.second.*field == key)
            ++count;
    return count;
}

bool ConfirmRunInfoRemoval(Context& c, const std::string& what, std::size_t runInfos)
{
    if (runInfos == 0 || c.args.Has("--yes") || !::isatty(::fileno(c.in)))
        return true;
    std::fprintf(c.err, "Delete %s and its %zu run info(s)? [y/N] ", what.c_str(), runInfos);
    std::fflush(c.err);
    std::string answer;
    if (!ReadLine(c.in, answer))
        std::fputc('\n', c.err);
    if (answer == "y" || answer == "Y" || answer == "yes")
        return true;
    std::fprintf(c.err, "registrar: nothing deleted\n");
    return false;
}
} // namespace RegistrarCli
