// Starting a program that outlives the manager: through an intermediate
// child that is reaped at once, so the program is left to the init process
// and no zombie stays behind. The children call only async-signal-safe
// functions and inherit no descriptor above 2 (the X connection, USB and IPC
// descriptors of this multi-threaded process stay here).
#pragma once

// Starts path with the given argument list (argv[0] first, null at the end).
// 0 when the intermediate child was made and reaped; -1 when no child could
// be made. A program that cannot be started is not reported.
int KvStartDetached(const char *path, char *const argv[]);
