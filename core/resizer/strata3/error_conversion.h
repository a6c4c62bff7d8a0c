// Library and runtime codes, and the archive library's error records, as error chains: a
// detailed error that keeps the library's code, text, call and path, under a file-layer error
// where the tables have one; and back, an error chain as a runtime code for a callback's result.
#pragma once

#include "core/common/error.h"
#include "core/common/message_table.h"
#include "standin/strata3/strata3.h"

namespace Strata3 {

// The detailed error of a negative code (success for 0 or more), with the record's detail as
// its cause when the record has one that applies.
Common::Error ToCommonError(Common::LineTag tag, const char* function, int code, const char* path,
                            const ar_error* record);

// The file-layer error of the code's table, with ToCommonError as its cause; the detailed error
// alone for a code outside the tables; success for 0 or more.
Common::Error CreateError(Common::LineTag tag, const char* function, int code, const char* path,
                          const ar_error* record);

// A runtime code for the error (0 for success). A record given with code 0 receives the error
// in its flat byte form (kind 3, in runtime memory), so that it travels through the library.
[[nodiscard]] int GetPylonError(const Common::Error& error, ar_error* record);

// One row of the tables: the file-layer code and its text.
struct TableError {
  unsigned int code;
  const TextFromMessageFile* text;
};

// The table rows of archive codes (-4096 and below) and runtime codes (-1 to -4095); false
// when the code has none.
bool ConvertStrata3Error(int code, TableError& out);
bool ConvertPylonError(int code, TableError& out);

}  // namespace Strata3
