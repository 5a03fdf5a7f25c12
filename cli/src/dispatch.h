// The command table: which words start which command.
#pragma once

#include <QStringList>

#include "session.h"

namespace cli {

// Runs the command that the argument list names (item 0 is the program,
// "--json" already removed) and returns its exit code. An unknown command
// gets a line on standard error and the usage text (1).
int dispatch(Session& session, const QStringList& items);

// Every command of the table, its words joined by blanks, in table order.
QStringList commandWords();

}  // namespace cli
