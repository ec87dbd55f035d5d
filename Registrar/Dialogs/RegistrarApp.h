#pragma once
// The windowed setup editor: opens the management database (default ./CastellanDB.dat, or
// --db FILE), ends at once without a window when it cannot, and runs the main window until it
// closes. Returns the program's exit status.
int RunRegistrarWindows(int argc, char** argv);
