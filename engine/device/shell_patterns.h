// The command patterns of the simulated shells, also used to rate commands that reach a web
// decoy in a request parameter. Both take the command in lower case.
#pragma once

#include <string_view>

namespace decoys {

// A command that fetches a file (wget, curl, tftp), alone or after a separator or substitution.
bool IsDownloadCommand(std::string_view command);
// A command that runs or prepares a program: a shell or interpreter, chmod to executable, a
// program run from the working directory or a temporary folder.
bool IsExecutionCommand(std::string_view command);
// A script (of a search query, say) that reaches for process execution of its runtime; any case.
bool IsScriptExecution(std::string_view script);

}  // namespace decoys
