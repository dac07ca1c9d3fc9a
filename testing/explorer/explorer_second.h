// The second program of the stale and beside passes: a program of an IPC
// folder of its own beside the changing one, as a user's other program is.
#pragma once

#include "explorer_program.h"

#include <vector>

namespace explorer {

// The stale pass's program: step 0 logs in and reads the card whole (every
// object's attributes, every file's content, the containers), keeping its
// handles and lists; step 1, after the change, makes its next change from
// what it kept: a one-command write of every object it found (a data
// object's or secret key's label, a key's or certificate's subject) and of
// every file it listed (the first bytes), and an object and a file created
// in each area. Step 1 answers each call's answer, a line each.
std::vector<Program::Step> StaleSteps();

// The refused pass's program, started after a cut: through SKF, with the
// user PIN of the rows or, on a token initialised anew, the edition's
// default one, makes a file anyone may read and write and reads it back;
// "" when it was made and read as written, else what was not.
Program::Step FileMakerStep();

// The beside pass's program: logs in, makes a public and a private data
// object and a file anyone may write and one only the user may, and reads
// each back; "" when each was made and read as written, else what was not.
Program::Step BesideStep();

} // namespace explorer
