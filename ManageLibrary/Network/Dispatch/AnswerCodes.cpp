/*
 * Turns the command byte of a request and the code in its answer into text for an operator. The
 * command is first reduced to a topic, and topic and code together then pick a row from one
 * constant table, because the same number means different things for different requests. The text
 * functions build on that lookup and fall back to a general sentence when no row fits. Nothing
 * here changes after compilation, so there is no order of calls to keep.
 */
#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"

#include "ManageLibrary/Network/Dispatch/AuditWire.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace ServerManage
{
namespace
{
using T = EAnswerTopic;

// Rows stand by topic and then by code, the order the header promises to readers of the whole
// table. The lookup returns the first match, so a second row with the same topic and code would
// never be found. A test compares each row with docs/operations.md, so a changed wording has to
// change there too. Meaning and remedy are joined with "; " when shown, hence no closing full stop
// in either.
constexpr CAnswerMeaning Table[] = {
    {T::Login, ERROR_MALFORMED, "castellan could not read the login request",
     "use a console of the same build as castellan"},
    {T::Login, ERROR_NO_ACCOUNT, "unknown ID", "check the ID (registrar account list shows the accounts)"},
    {T::Login, ERROR_WRONG_PASSWORD, "wrong password", "type the password again"},
    {T::Login, ERROR_WRONG_ADDRESS, "no such ID, or not allowed from this address",
     "check the ID, and log in from the account's IP address or have it changed (registrar account modify --ip)"},
    {T::Login, ERROR_ALREADY_LOGGED_IN, "this ID is logged in elsewhere",
     "close the other console first, or log in with another ID"},

    {T::ServerCommand, ERROR_NO_AGENT,
     "no live agent link to the server's machine (none connected, or its link was found dead); the command went nowhere",
     "check the machine and its network; bailiff reconnects by itself once the link works"},
    {T::ServerCommand, ERROR_AGENT_SEND, "the command could not be passed to the machine's agent",
     "try again once the agent has connected again"},
    {T::ServerCommand, ERROR_UNKNOWN_RUN_ID, "castellan knows no run info with this RunID",
     "run castellan's console command reload, then connect steward again"},
    {T::ServerCommand, ERROR_NO_RIGHTS, "server commands need manager rights and level MASTER or GENERAL",
     "ask for manager rights (Promote me!)"},

    {T::Account, ERROR_MALFORMED, "castellan could not read the request",
     "use a console of the same build as castellan"},
    {T::Account, ERROR_ADD_FAILED, "the account could not be added",
     "the ID may exist already; castellan's log says why"},
    {T::Account, ERROR_DELETE_FAILED, "the account could not be deleted",
     "it may be gone already; castellan's log says why"},
    {T::Account, ERROR_MODIFY_FAILED, "the account could not be changed",
     "it may be gone; castellan's log says why"},
    {T::Account, ERROR_NOT_ALLOWED, "only a MASTER holding manager rights changes accounts",
     "ask for manager rights (Promote me!) with a MASTER account"},

    {T::ManagerRights, ERROR_MALFORMED, "castellan could not read the request",
     "use a console of the same build as castellan"},
    {T::ManagerRights, ERROR_MANAGER_UNREACHABLE, "the current manager's console could not be asked",
     "try again in a moment"},
    {T::ManagerRights, ERROR_MANAGER_REFUSED, "the current manager refused to hand over the rights",
     "ask the manager"},
    {T::ManagerRights, ERROR_NOT_ALLOWED, "a MONITORING account cannot hold manager rights",
     "log in with a MASTER or GENERAL account"},

    {T::AccountList, ERROR_MALFORMED, "castellan could not read the request",
     "use a console of the same build as castellan"},
    {T::AccountList, ERROR_USER_LIST_FAILED, "castellan could not send the account list",
     "try again; castellan's log says why"},
    {T::AccountList, ERROR_NOT_ALLOWED, "only a MASTER sees the account list", "log in with a MASTER account"},

    {T::AuditQuery, ERROR_MALFORMED, "castellan could not read the audit query",
     "use a console of the same build as castellan"},
    {T::AuditQuery, ERROR_NOT_ALLOWED, "only a MASTER reads the audit trail", "log in with a MASTER account"},
    {T::AuditQuery, ERROR_AUDIT_LATER, "castellan is answering many audit queries just now",
     "wait a moment and refresh"},
    {T::AuditQuery, ERROR_AUDIT_TOO_WIDE, "the query would take castellan too long",
     "narrow it (a shorter time range, an operator, a RunID or a kind)"},
    {T::AuditQuery, ERROR_AUDIT_FAILED, "castellan could not read the audit trail",
     "try again; castellan's log says why (registrar audit list reads the file directly)"},
};
} // namespace

// The relay check comes first and takes a whole group of commands at once; the two it excludes
// have no case in the switch and so end as Other.
EAnswerTopic AnswerTopicOf(std::uint8_t command)
{
    // Process status and information come from the agents; they answer nothing.
    if (IsRelayCommand(command) && command != CMD_PROCESS_STATUS && command != CMD_PROCESS_INFO)
        return T::ServerCommand;
    switch (command)
    {
    case CMD_AUTH_USER: return T::Login;
    case CMD_ADD_USER:
    case CMD_DEL_USER:
    case CMD_MOD_USER: return T::Account;
    case CMD_REQUEST_PROMOTE:
    case CMD_USER_REACTION: return T::ManagerRights;
    case CMD_USER_LIST: return T::AccountList;
    case CMD_AUDIT_QUERY: return T::AuditQuery;
    default: return T::Other;
    }
}

// These names are also the first column of the table in docs/operations.md, which a test compares
// word for word.
const char* AnswerTopicName(EAnswerTopic topic)
{
    switch (topic)
    {
    case T::Login: return "login";
    case T::ServerCommand: return "server command";
    case T::Account: return "account change";
    case T::ManagerRights: return "manager rights";
    case T::AccountList: return "account list";
    case T::AuditQuery: return "audit query";
    case T::Other: break;
    }
    // Reached for Other and for a value outside the enum; the switch has no default.
    return "other";
}

// The span refers to the constant table itself, so it stays valid for the whole run and the caller
// owns nothing.
std::span<const CAnswerMeaning> AnswerTable()
{
    return Table;
}

// Code 4 shows why the topic is needed: for CMD_AUTH_USER it finds "wrong password", for
// CMD_RUN_PROCESS the row about manager rights. No row has the topic Other, so such a command gets
// null whatever the code. A row returned points into the constant table and must not be freed.
const CAnswerMeaning* FindAnswer(std::uint8_t command, std::uint16_t code)
{
    const EAnswerTopic topic = AnswerTopicOf(command);
    for (const CAnswerMeaning& row : Table)
        if (row.m_topic == topic && row.m_code == code)
            return &row;
    return nullptr;
}

std::string AnswerAdvice(std::uint8_t command, std::uint16_t code)
{
    if (code == ERROR_NONE)
        return {};
    if (const CAnswerMeaning* row = FindAnswer(command, code))
        return std::string(row->m_meaning) + "; " + row->m_remedy;
    // Reached both for an unlisted code of a known topic and for a command whose topic is Other.
    return "not a code castellan gives for this request; castellan's log says what happened";
}

std::string DescribeAnswer(std::uint8_t command, std::uint16_t code)
{
    // Success has to be caught here as well: the advice for 0 is empty, and without this check the
    // result would read "error 0: ".
    if (code == ERROR_NONE)
        return {};
    return "error " + std::to_string(code) + ": " + AnswerAdvice(command, code);
}

// The number is printed as given; comparing the wait with SlowLoginSeconds is left to the caller.
std::string SlowLoginText(int seconds)
{
    const std::string s = std::to_string(seconds) + " s";
    return "castellan held this answer back " + s + " after repeated failed logins: wait " + s +
           " before the next try";
}
} // namespace ServerManage
