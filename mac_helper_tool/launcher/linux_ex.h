// The helper's one way of starting other programs: a command line run by "/bin/bash -c" in a
// freshly forked child with a cleaned environment, its standard handles on /dev/null unless
// the caller asks for a pipe, and no other descriptor of ours. Safe to call from several
// threads at once: between fork and exec the child only makes system calls on memory the
// parent prepared.
#pragma once

#include <sys/types.h>

namespace LinuxEx {

// The error-report hand-over of this process; a child never inherits it from us.
inline constexpr const char* CommonErrorEnvVar = "ZENTRIK_ERROR_REPORT_FILE";

// Starts the command and returns the child's process id, or -1 with nothing started and no
// descriptor left open. `input` and `output` may be null; when given, each holds on entry the
// child descriptor to connect (the child reads `input`, writes `output`) and on return our end
// of its pipe, or -1. The same number in both is refused. `environment` is null or a
// null-terminated list of overrides: "NAME=value" sets, a bare "NAME" removes. With
// `clearLoaderVariables` the child runs without the dynamic loader's injection variables.
// The child is not waited for: reaping it is the caller's business.
[[nodiscard]] pid_t CreateProcessNoWait(const char* command, bool clearLoaderVariables, int* input, int* output,
                                        const char** environment);

// Starts the command like CreateProcessNoWait, without pipes, and waits for it: its exit
// status 0 to 255, or -1 when it was not started, the wait failed or a signal ended it.
[[nodiscard]] int CreateProcessWait(const char* command, bool clearLoaderVariables, const char** environment);

}  // namespace LinuxEx
