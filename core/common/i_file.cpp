/*
 * Builds an exact read on one call of the partial read, recording a short count as an error.
 */
#include "core/common/i_file.h"

#include "core/common/message_table.h"

i_file::~i_file() = default;

void i_file::Read(void* buffer, size_t size) {
  size_t read = 0;
  Read(buffer, size, read);
  if (m_error.IsSuccess() && read != size) {
    m_error = Common::Error(COMMON_LINE_TAG, kFileEofCode, GetTextFromMessageFile(TEXT_FILE_EOF));
  }
}
