#include "BaseLibrary/Log/ServerLog.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(RoutineName, QualifiedNameOfCaller)
{
    struct Case
    {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"bool CSession::Process()", "CSession::Process"},
        {"virtual bool CListener::Initialize(const sockaddr_in&, unsigned int)", "CListener::Initialize"},
        {"static CPulse& CPulse::GetInstance()", "CPulse::GetInstance"},
        {"int main(int, char**)", "main"},
        {"LRESULT CRecvCommandFromBailiff::operator()(HWND, UINT)", "CRecvCommandFromBailiff::operator()"},
        {"void CPool<T>::Grow() [with T = int]", "CPool<T>::Grow"},
        {"const char* Name()", "Name"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ZirRoutineName(c.pretty), c.expected) << c.pretty;
}
} // namespace
