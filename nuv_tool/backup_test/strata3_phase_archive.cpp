/*
 * Lets threads from outside the archive's process make the library's stream calls, by running each
 * on one of its coroutines and passing the result back unchanged.
 */
#include "nuv_tool/backup_test/strata3_phase_archive.h"

namespace BackupTest {

// All pointers are borrowed, so the archive must outlive this object.
Strata3PhaseArchive::Strata3PhaseArchive(remote_archive* archive, archive_stream* writeStream, archive_item* item)
    : archive_(archive), writeStream_(writeStream), item_(item), process_(archive_get_proc(archive)) {}

int Strata3PhaseArchive::StreamWrite(uint64_t offset, const void* data, uint32_t size) {
  return InArchiveCoroutine(process_, [&] { return archive_stream_write(writeStream_, offset, data, size, 0); });
}

int Strata3PhaseArchive::GetReadStream(archive_stream** stream) {
  return InArchiveCoroutine(process_, [&] { return archive_item_get_read_stream(item_, 0, stream); });
}

int Strata3PhaseArchive::ReadSimple(archive_stream* stream, uint64_t offset, void* buffer, uint32_t size) {
  return InArchiveCoroutine(process_, [&] { return archive_stream_read_simple(stream, offset, buffer, size); });
}

int Strata3PhaseArchive::CloseStream(archive_stream* stream) {
  return InArchiveCoroutine(process_, [&] { return archive_stream_close(stream); });
}

// Enters no coroutine, unlike the other calls, so it does not wait here for the baton that a
// running call may hold.
void Strata3PhaseArchive::Cancel() { static_cast<void>(remote_archive_cancel(archive_)); }

}  // namespace BackupTest
