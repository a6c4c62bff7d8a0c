// The phase threads' archive calls on the archive library. Each call runs on a coroutine of the
// archive's process: a thread that is not inside one moves into the process for the call and
// out again, also when the call throws.
#pragma once

#include "nuv_tool/backup_test/phase_threads.h"

namespace BackupTest {

class Strata3PhaseArchive : public PhaseArchive {
 public:
  // Borrowed; the write stream (write phase) or the item (read phase) may be null.
  Strata3PhaseArchive(remote_archive* archive, archive_stream* writeStream, archive_item* item);

  int StreamWrite(uint64_t offset, const void* data, uint32_t size) override;
  int GetReadStream(archive_stream** stream) override;
  int ReadSimple(archive_stream* stream, uint64_t offset, void* buffer, uint32_t size) override;
  int CloseStream(archive_stream* stream) override;
  void Cancel() override;

  pylon_process* Process() const { return process_; }

 private:
  remote_archive* archive_;
  archive_stream* writeStream_;
  archive_item* item_;
  pylon_process* process_;
};

// Runs `call` on a coroutine of `process` (directly when the thread already is on one).
template <class Call>
auto InArchiveCoroutine(pylon_process* process, Call&& call) -> decltype(call()) {
  if (__pylon_thread_tls.co != nullptr) return call();
  static_cast<void>(pylon_move_to_coroutine(process));  // waits for the baton; no failure to act on
  std::exception_ptr raised;
  decltype(call()) result{};
  try {
    result = call();
  } catch (...) {
    raised = std::current_exception();
  }
  pylon_move_from_coroutine();
  if (raised) std::rethrow_exception(raised);
  return result;
}

}  // namespace BackupTest
