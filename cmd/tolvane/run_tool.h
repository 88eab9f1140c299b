// RunTool: one run of the tool, from its arguments to its exit status, for
// the process's main (process.cc) and for the tool's fuzzer, which runs it
// over scripted system calls.
#ifndef TOLVANE_CMD_TOLVANE_RUN_TOOL_H_
#define TOLVANE_CMD_TOLVANE_RUN_TOOL_H_

namespace tolvane {

// Parses the options of argv[1..argc), runs the command and writes its text
// to standard output; returns the exit status (main.cc's comment). Sets
// *stdout_closed, and writes no error line, when standard output turned out
// to be a closed pipe: the process is then to end by SIGPIPE. Memory that
// runs out is the line "out of memory" and status 1. SIGPIPE and SIGXFSZ
// are to be held off (base::HoldWriteSignals) while it runs.
int RunTool(int argc, char** argv, bool* stdout_closed);

}  // namespace tolvane

#endif  // TOLVANE_CMD_TOLVANE_RUN_TOOL_H_
