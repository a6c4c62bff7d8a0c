// The process's own close and fclose. Linking this library into a program replaces both for
// every library in the process: a close of a descriptor that is not open (EBADF), or an fclose
// of a bad stream, is a programming error and, steered by ZENTRIK_SAFE_CLOSE, aborts the
// process (unset, or a value containing "abort"), breaks into the debugger (a value containing
// "break") or is only returned (any other value). The real functions are the next ones in the
// lookup order, so sanitizer interceptors keep working.
#pragma once

namespace Common {

// When set, failing closes are returned unexamined: for code that expects closes to fail, such
// as a child process closing the descriptors it may have inherited.
void SetDoNotCheckErrorsOnClose(bool unchecked);

}  // namespace Common
