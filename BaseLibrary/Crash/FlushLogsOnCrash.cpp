/*
 * Flushes both logs before formatting the message, then returns the stored length, capped at size
 * - 1 when cut.
 */
#include "BaseLibrary/Crash/FlushLogsOnCrash.h"

#include "BaseLibrary/Crash/SafeFormat.h"
#include "BaseLibrary/Log/ServerLog.h"

int FlushLogsOnCrash(char* area, int size)
{
    DefaultLog.Flush();
    SessionLog.Flush();
    const int n = SafeFormat(area, static_cast<std::size_t>(size), "Exception Occured. Flush all buffers.");
    return n < size ? n : size - 1;
}
