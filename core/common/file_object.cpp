#include "core/common/file_object.h"

#include "core/common/message_table.h"

file_object::~file_object() = default;

void file_object::IOCTL(ioctl_argument&) {
  // The first failure survives until the caller takes it.
  if (!m_error.IsSuccess()) return;
  m_error = Common::Error(COMMON_LINE_TAG, kFileUnsupportedCode, GetTextFromMessageFile(TEXT_FILE_UNSUPPORTED));
}

Common::Error file_object::GetError() noexcept {
  Common::Error taken(std::move(m_error));
  m_error = Common::Success;
  return taken;
}
