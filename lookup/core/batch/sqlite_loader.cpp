// Binds the pointers of sqlite_loader.h to the SQLite opened on first use.
#include <sqlite3.h>

#include "lookup/platform/deferred_library.h"

#ifndef ORBISTO_SQLITE_LIBRARY
// Applies only when the build has not defined the name itself.
#define ORBISTO_SQLITE_LIBRARY "libsqlite3.so.0"
#endif

// Before the macros: the table's types come from SQLite's own declarations.
#include "lookup/core/batch/sqlite_loader.h"

namespace orbisto {

namespace {

TSqliteFunctions LoadSqliteFunctions() {
  constexpr const char* kNeededFor = "The record cache and its commands";
  // The handle is not closed here: the pointers bound from it hold only while the library stays
  // loaded.
  void* library = OpenDeferredLibrary(ORBISTO_SQLITE_LIBRARY, kNeededFor);
  TSqliteFunctions f;
  // Generic because each slot has its own function pointer type. The name is only a string, so the
  // compiler cannot tell when it is paired with the wrong slot; keep the two in step when adding a
  // function.
  const auto bind = [library](const char* pName, auto& pSlot) {
    BindDeferred(library, ORBISTO_SQLITE_LIBRARY, kNeededFor, pName, pSlot);
  };
  bind("sqlite3_open_v2", f.OpenV2);
  bind("sqlite3_close_v2", f.CloseV2);
  bind("sqlite3_extended_result_codes", f.ExtendedResultCodes);
  bind("sqlite3_busy_timeout", f.BusyTimeout);
  bind("sqlite3_exec", f.Exec);
  bind("sqlite3_prepare_v3", f.PrepareV3);
  bind("sqlite3_step", f.Step);
  bind("sqlite3_reset", f.Reset);
  bind("sqlite3_clear_bindings", f.ClearBindings);
  bind("sqlite3_finalize", f.Finalize);
  bind("sqlite3_bind_text", f.BindText);
  bind("sqlite3_bind_int64", f.BindInt64);
  bind("sqlite3_bind_null", f.BindNull);
  bind("sqlite3_column_type", f.ColumnType);
  bind("sqlite3_column_bytes", f.ColumnBytes);
  bind("sqlite3_column_int64", f.ColumnInt64);
  bind("sqlite3_column_text", f.ColumnText);
  bind("sqlite3_changes", f.Changes);
  bind("sqlite3_errmsg", f.Errmsg);
  bind("sqlite3_errstr", f.Errstr);
  return f;
}

}  // namespace

const TSqliteFunctions& SqliteFunctions() {
  // The first call loads the library, and calls arriving meanwhile on other threads wait for it.
  // If loading throws, the static stays uninitialised and the next call tries again.
  static const TSqliteFunctions sFunctions = LoadSqliteFunctions();
  return sFunctions;
}

}  // namespace orbisto
