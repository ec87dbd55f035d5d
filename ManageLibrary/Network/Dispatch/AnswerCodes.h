#pragma once
// What castellan's answer codes (PacketHeader::Error of its replies) mean to an operator, and
// what to do about each: one table for every program that shows a code (steward's report lines
// and login dialog, steward_probe, castellan_probe) and for the operator's documentation
// (docs/operations.md shows the same rows; a test keeps the two alike). Constant data, any
// thread.
//
// A code's number means one thing for a login and another for a server command, so every row
// belongs to the kind of request (topic) whose answer carries it.

#include <cstdint>
#include <span>
#include <string>

namespace ServerManage
{
enum class EAnswerTopic
{
    Login,          // CMD_AUTH_USER
    ServerCommand,  // CMD_RUN_PROCESS .. CMD_SERVER_COMMAND, relayed to an agent
    Account,        // CMD_ADD_USER, CMD_DEL_USER, CMD_MOD_USER
    ManagerRights,  // CMD_REQUEST_PROMOTE, CMD_USER_REACTION
    AccountList,    // CMD_USER_LIST
    AuditQuery,     // CMD_AUDIT_QUERY
    Other,          // a command castellan does not answer with a code
};

struct CAnswerMeaning
{
    EAnswerTopic m_topic;
    std::uint16_t m_code;
    const char* m_meaning;  // what happened, as an operator would say it
    const char* m_remedy;   // what to do about it
};

// The topic a command's answer belongs to.
EAnswerTopic AnswerTopicOf(std::uint8_t command);
// "login", "server command", "account change", "manager rights", "account list",
// "audit query", "other".
const char* AnswerTopicName(EAnswerTopic topic);

// Every row, by topic and then by code.
std::span<const CAnswerMeaning> AnswerTable();

// The row of a command's answer code; null for 0 (success) and for a code castellan never
// gives for that command.
const CAnswerMeaning* FindAnswer(std::uint8_t command, std::uint16_t code);

// What a code means and what to do: "wrong password; type the password again" (for a code the
// table does not know, that castellan's log says more). "" for 0.
std::string AnswerAdvice(std::uint8_t command, std::uint16_t code);
// One line for an operator: "error 4: wrong password; type the password again". A code the
// table does not know still names itself: "error 77: not a code castellan gives for a login;
// castellan's log says what happened". "" for 0.
std::string DescribeAnswer(std::uint8_t command, std::uint16_t code);

// After repeated failed logins castellan holds its answers back (longer each time, up to 30 s),
// and the code stays the one of the refusal. A console that waited at least this long for a
// refusal says so with SlowLoginText.
inline constexpr int SlowLoginSeconds = 1;
// "castellan held this answer back 4 s after repeated failed logins: wait 4 s before the next try".
std::string SlowLoginText(int seconds);
} // namespace ServerManage
