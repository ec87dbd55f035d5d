#pragma once
// The crash report's application callback of a server that keeps its entries in DefaultLog and
// SessionLog: writes both logs to disk and puts "Exception Occured. Flush all buffers." into the
// report. Install with CExceptionReport::GetInstance().SetUserFunc(FlushLogsOnCrash).

int FlushLogsOnCrash(char* area, int size);
