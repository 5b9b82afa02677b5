// SQLite is opened when a cache is first opened (sqlite_loader.cpp), not when the program
// starts: an offline run and a run without the cache never map it. The cache calls it by the
// usual names, but none of them is defined here: each is a macro for a pointer into the
// SQLite that was opened, so a host program with an SQLite of its own keeps it. A function
// used anywhere in the library must be listed here; include this after <sqlite3.h>.
#pragma once

#include <sqlite3.h>

namespace orbisto {

struct TSqliteFunctions {
  decltype(&::sqlite3_open_v2) OpenV2 = nullptr;
  decltype(&::sqlite3_close_v2) CloseV2 = nullptr;
  decltype(&::sqlite3_extended_result_codes) ExtendedResultCodes = nullptr;
  decltype(&::sqlite3_busy_timeout) BusyTimeout = nullptr;
  decltype(&::sqlite3_exec) Exec = nullptr;
  decltype(&::sqlite3_prepare_v3) PrepareV3 = nullptr;
  decltype(&::sqlite3_step) Step = nullptr;
  decltype(&::sqlite3_reset) Reset = nullptr;
  decltype(&::sqlite3_clear_bindings) ClearBindings = nullptr;
  decltype(&::sqlite3_finalize) Finalize = nullptr;
  decltype(&::sqlite3_bind_text) BindText = nullptr;
  decltype(&::sqlite3_bind_int64) BindInt64 = nullptr;
  decltype(&::sqlite3_bind_null) BindNull = nullptr;
  decltype(&::sqlite3_column_type) ColumnType = nullptr;
  decltype(&::sqlite3_column_bytes) ColumnBytes = nullptr;
  decltype(&::sqlite3_column_int64) ColumnInt64 = nullptr;
  decltype(&::sqlite3_column_text) ColumnText = nullptr;
  decltype(&::sqlite3_changes) Changes = nullptr;
  decltype(&::sqlite3_errmsg) Errmsg = nullptr;
  decltype(&::sqlite3_errstr) Errstr = nullptr;
};

// Opened once; raises std::runtime_error naming the library when it cannot be, and the next
// call tries again.
const TSqliteFunctions& SqliteFunctions();

// Opens SQLite unless it is open already; the cache asks for it before anything else.
inline void LoadSqlite() {
  (void)SqliteFunctions();
}

}  // namespace orbisto

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define sqlite3_open_v2 (::orbisto::SqliteFunctions().OpenV2)
#define sqlite3_close_v2 (::orbisto::SqliteFunctions().CloseV2)
#define sqlite3_extended_result_codes (::orbisto::SqliteFunctions().ExtendedResultCodes)
#define sqlite3_busy_timeout (::orbisto::SqliteFunctions().BusyTimeout)
#define sqlite3_exec (::orbisto::SqliteFunctions().Exec)
#define sqlite3_prepare_v3 (::orbisto::SqliteFunctions().PrepareV3)
#define sqlite3_step (::orbisto::SqliteFunctions().Step)
#define sqlite3_reset (::orbisto::SqliteFunctions().Reset)
#define sqlite3_clear_bindings (::orbisto::SqliteFunctions().ClearBindings)
#define sqlite3_finalize (::orbisto::SqliteFunctions().Finalize)
#define sqlite3_bind_text (::orbisto::SqliteFunctions().BindText)
#define sqlite3_bind_int64 (::orbisto::SqliteFunctions().BindInt64)
#define sqlite3_bind_null (::orbisto::SqliteFunctions().BindNull)
#define sqlite3_column_type (::orbisto::SqliteFunctions().ColumnType)
#define sqlite3_column_bytes (::orbisto::SqliteFunctions().ColumnBytes)
#define sqlite3_column_int64 (::orbisto::SqliteFunctions().ColumnInt64)
#define sqlite3_column_text (::orbisto::SqliteFunctions().ColumnText)
#define sqlite3_changes (::orbisto::SqliteFunctions().Changes)
#define sqlite3_errmsg (::orbisto::SqliteFunctions().Errmsg)
#define sqlite3_errstr (::orbisto::SqliteFunctions().Errstr)
// NOLINTEND(cppcoreguidelines-macro-usage)
