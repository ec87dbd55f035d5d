/*
 * Checks the operator texts for answer codes in two ways: fixed sentences for chosen pairs of
 * command and code, and a comparison of the whole table with the one in docs/operations.md. The
 * second reads the guide from the source tree, so the tests need that tree at run time.
 */
#include "ManageLibrary/Network/Dispatch/AnswerCodes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace
{
using namespace ServerManage;

TEST(AnswerCodes, SameNumberReadsByTheRequestItAnswers)
{
    // Codes are written as plain numbers, so renumbering a constant fails here too. Code 4 appears
    // under three commands: a login, a server command and one whose topic has no rows.
    const struct
    {
        std::uint8_t command;
        std::uint16_t code;
        const char* text;
    } cases[] = {
        {CMD_AUTH_USER, 4, "error 4: wrong password; type the password again"},
        {CMD_AUTH_USER, 3, "error 3: unknown ID; check the ID (registrar account list shows the accounts)"},
        {CMD_AUTH_USER, 6, "error 6: this ID is logged in elsewhere; close the other console first, or log in with another ID"},
        {CMD_RUN_PROCESS, 4, "error 4: server commands need manager rights and level MASTER or GENERAL; ask for manager rights (Promote me!)"},
        {CMD_KILL_PROCESS, 1, "error 1: no live agent link to the server's machine (none connected, or its link was found dead); the command went nowhere; check the machine and its network; bailiff reconnects by itself once the link works"},
        {CMD_MOD_USER, 14, "error 14: only a MASTER holding manager rights changes accounts; ask for manager rights (Promote me!) with a MASTER account"},
        {CMD_REQUEST_PROMOTE, 12, "error 12: the current manager refused to hand over the rights; ask the manager"},
        {CMD_AUTH_USER, 77, "error 77: not a code castellan gives for this request; castellan's log says what happened"},
        {CMD_USER_LOGIN, 4, "error 4: not a code castellan gives for this request; castellan's log says what happened"},
        {CMD_AUTH_USER, 0, ""},
    };
    // The cast to int makes a failure print the command as a number; a std::uint8_t would be
    // printed as a character.
    for (const auto& c : cases)
        EXPECT_EQ(DescribeAnswer(c.command, c.code), c.text) << int(c.command) << "/" << c.code;
}

// The operator's documentation shows the same table: every row of it, and no row the program
// no longer knows.
TEST(AnswerCodes, OperationsGuideShowsExactlyTheTable)
{
    std::ifstream file(ZIR_SOURCE_DIR "/docs/operations.md");
    ASSERT_TRUE(file) << "docs/operations.md not found";
    std::set<std::string> documented;
    bool inTable = false;
    for (std::string line; std::getline(file, line);)
    {
        // rfind with position 0 tests for a prefix. The heading switches collecting on and is not
        // collected itself, the "|---" line is passed over, and the first line that is no table
        // row ends the search, so later tables in the guide don't count.
        if (line.rfind("| Answer to | Code |", 0) == 0)
            inTable = true;
        else if (inTable && line.rfind("|---", 0) != 0 && line.rfind("| ", 0) != 0)
            break;
        else if (inTable && line.rfind("| ", 0) == 0)
            documented.insert(line);
    }
    std::set<std::string> expected;
    // FindAnswer would silently hide the second of two rows with one key, so duplicates are looked
    // for here.
    std::set<std::pair<EAnswerTopic, std::uint16_t>> keys;
    for (const CAnswerMeaning& row : AnswerTable())
    {
        EXPECT_TRUE(keys.insert({row.m_topic, row.m_code}).second) << "two rows for one code: " << row.m_meaning;
        std::ostringstream text;
        text << "| " << AnswerTopicName(row.m_topic) << " | " << row.m_code << " | " << row.m_meaning << " | "
             << row.m_remedy << " |";
        expected.insert(text.str());
    }
    // Whole lines are compared, spacing included, but not their order. A guide without the heading
    // leaves the first set empty and fails here.
    EXPECT_EQ(documented, expected);
}

TEST(AnswerCodes, SlowLoginSaysHowLongToWait)
{
    EXPECT_EQ(SlowLoginText(4), "castellan held this answer back 4 s after repeated failed logins: wait 4 s before the next try");
}
} // namespace
