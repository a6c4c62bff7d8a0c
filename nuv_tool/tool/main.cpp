// nuv_tool: the connectivity diagnostic console.
#include "core/common/message_table.h"
#include "core/common/std_converters.h"
#include "nuv_tool/tool/real_main.h"

// The converters are set up before RealMain and deleted after it, so its exit code is kept until
// they are gone.
int main(int argc, char** argv) {
  InitStdConverters(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE),
                    GetNarrowTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE));
  const int code = RealMain(argc, argv);
  DeleteStdConverters();
  return code;
}
