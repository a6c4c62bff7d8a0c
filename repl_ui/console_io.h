#pragma once

#include <string>
#include <string_view>

// The descriptors the console writes to and reads from, and the one line reader that the loop
// and every prompt share. Reading goes through read(2) rather than a standard stream: a stream
// turns a read interrupted by a signal into a sticky failure that looks like end of input, and
// two readers with buffers of their own would each swallow the other's bytes.
namespace ReplUi::ConsoleIo {

// Standard input, output and error unless a test points them elsewhere. Changing the input
// drops whatever the line reader had buffered.
void SetDescriptors(int input, int output, int error);
int InputDescriptor();
int OutputDescriptor();
int ErrorDescriptor();

// One write of the whole piece, resumed after partial writes and interruptions; stream errors
// are ignored, as printing never fails a command.
void WriteOut(std::string_view piece);
void WriteErr(std::string_view piece);

enum class ReadStatus {
  Line,         // a line, its newline removed (the last line may lack one)
  EndOfInput,   // nothing more will come
  Interrupted,  // a signal arrived while waiting
  Failed,       // the descriptor gave an error
};

// A line longer than this keeps its first kMaxLineBytes bytes; the rest up to the newline is
// dropped, so that endless input without newlines cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads one line from the input descriptor. Returns Interrupted when a signal is raised after
// signalEpoch was taken (see ReplUi::Cleanup::SignalCount); that holds also for signals that
// another thread received, and for one that arrived just before the wait began.
[[nodiscard]] ReadStatus ReadLine(std::string& line, unsigned long signalEpoch);

}  // namespace ReplUi::ConsoleIo
