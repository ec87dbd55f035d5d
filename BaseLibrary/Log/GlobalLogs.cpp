#include "BaseLibrary/Log/ServerLog.h"

// Constructed first and destroyed last, so other globals may log from their constructors and
// destructors.
__attribute__((init_priority(101))) CServerLog DefaultLog(nullptr, nullptr);
__attribute__((init_priority(101))) CServerLog SessionLog("SessionLog", nullptr);
