// SQLite is opened when a cache is first opened, not when the program starts: an offline run
// and a run without the cache never map it. These are the SQLite functions the cache calls,
// each forwarding to the library's own; one used anywhere in the library must be listed here,
// or programs that do not link SQLite themselves fail to link.
#include <sqlite3.h>

#include "lookup/batch/sqlite_loader.h"
#include "lookup/platform/deferred_library.h"

#ifndef ORBISTO_SQLITE_LIBRARY
// Defined only when the build has not set it, so a build can name another library file. The same
// text goes to the opening call and to each lookup in LoadSqlite.
#define ORBISTO_SQLITE_LIBRARY "libsqlite3.so.0"
#endif

namespace orbisto {

namespace {

struct TSqliteFunctions {
  decltype(&sqlite3_open_v2) OpenV2 = nullptr;
  decltype(&sqlite3_close_v2) CloseV2 = nullptr;
  decltype(&sqlite3_extended_result_codes) ExtendedResultCodes = nullptr;
  decltype(&sqlite3_busy_timeout) BusyTimeout = nullptr;
  decltype(&sqlite3_exec) Exec = nullptr;
  decltype(&sqlite3_prepare_v3) PrepareV3 = nullptr;
  decltype(&sqlite3_step) Step = nullptr;
  decltype(&sqlite3_reset) Reset = nullptr;
  decltype(&sqlite3_clear_bindings) ClearBindings = nullptr;
  decltype(&sqlite3_finalize) Finalize = nullptr;
  decltype(&sqlite3_bind_text) BindText = nullptr;
  decltype(&sqlite3_bind_int64) BindInt64 = nullptr;
  decltype(&sqlite3_bind_null) BindNull = nullptr;
  decltype(&sqlite3_column_type) ColumnType = nullptr;
  decltype(&sqlite3_column_bytes) ColumnBytes = nullptr;
  decltype(&sqlite3_column_int64) ColumnInt64 = nullptr;
  decltype(&sqlite3_column_text) ColumnText = nullptr;
  decltype(&sqlite3_changes) Changes = nullptr;
  decltype(&sqlite3_errmsg) Errmsg = nullptr;
  decltype(&sqlite3_errstr) Errstr = nullptr;
};

TSqliteFunctions LoadSqlite() {
  constexpr const char* kNeededFor = "The record cache and its commands";
  void* library = OpenDeferredLibrary(ORBISTO_SQLITE_LIBRARY, kNeededFor);
  TSqliteFunctions f;
  // The slot parameter is generic because the slots have different function pointer types; passing
  // by reference lets the lookup fill f directly.
  const auto bind = [library](const char* pName, auto& pSlot) {
    BindDeferred(library, ORBISTO_SQLITE_LIBRARY, kNeededFor, pName, pSlot);
  };
  // Names and slots are paired by hand, and the compiler cannot check the pairs: Step, Reset,
  // ClearBindings and Finalize share one type, so swapping two of them would still build. If a
  // bind raises, f is dropped and no half-filled table gets out.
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

// Loaded once; a failed load raises std::runtime_error, and the next call tries again.
const TSqliteFunctions& Sqlite() {
  // The call finds the table-returning LoadSqlite of this unnamed namespace, which hides the void
  // one from the header. Threads arriving together wait for one initialization.
  static const TSqliteFunctions sFunctions = LoadSqlite();
  return sFunctions;
}

}  // namespace

// Calling this first makes a failed load surface here, instead of inside whichever SQLite call
// happens to come first.
void LoadSqlite() {
  Sqlite();
}

}  // namespace orbisto

using orbisto::Sqlite;

// Named in this project's way, not as SQLite's headers name them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// These definitions carry SQLite's own names, so the library's calls link to them. Each must go
// through the table: calling sqlite3_open_v2 by name here would call itself.
int sqlite3_open_v2(const char* pFile, sqlite3** pDatabase, int pFlags, const char* pVfs) {
  return Sqlite().OpenV2(pFile, pDatabase, pFlags, pVfs);
}
int sqlite3_close_v2(sqlite3* pDatabase) {
  return Sqlite().CloseV2(pDatabase);
}
int sqlite3_extended_result_codes(sqlite3* pDatabase, int pOn) {
  return Sqlite().ExtendedResultCodes(pDatabase, pOn);
}
int sqlite3_busy_timeout(sqlite3* pDatabase, int pMilliseconds) {
  return Sqlite().BusyTimeout(pDatabase, pMilliseconds);
}
// A message stored in pError is SQLite's allocation, to be released with sqlite3_free, which has
// no slot above; a caller that wants the message needs that function added first.
int sqlite3_exec(sqlite3* pDatabase, const char* pSQL, int (*pCallback)(void*, int, char**, char**),
                 void* pData, char** pError) {
  return Sqlite().Exec(pDatabase, pSQL, pCallback, pData, pError);
}
int sqlite3_prepare_v3(sqlite3* pDatabase, const char* pSQL, int pBytes, unsigned int pFlags,
                       sqlite3_stmt** pStatement, const char** pTail) {
  return Sqlite().PrepareV3(pDatabase, pSQL, pBytes, pFlags, pStatement, pTail);
}
int sqlite3_step(sqlite3_stmt* pStatement) {
  return Sqlite().Step(pStatement);
}
int sqlite3_reset(sqlite3_stmt* pStatement) {
  return Sqlite().Reset(pStatement);
}
int sqlite3_clear_bindings(sqlite3_stmt* pStatement) {
  return Sqlite().ClearBindings(pStatement);
}
int sqlite3_finalize(sqlite3_stmt* pStatement) {
  return Sqlite().Finalize(pStatement);
}
// pFree may be SQLITE_STATIC or SQLITE_TRANSIENT, which are marker values and not real functions,
// so it is passed on untouched.
int sqlite3_bind_text(sqlite3_stmt* pStatement, int pIndex, const char* pText, int pBytes,
                      void (*pFree)(void*)) {
  return Sqlite().BindText(pStatement, pIndex, pText, pBytes, pFree);
}
int sqlite3_bind_int64(sqlite3_stmt* pStatement, int pIndex, sqlite3_int64 pValue) {
  return Sqlite().BindInt64(pStatement, pIndex, pValue);
}
int sqlite3_bind_null(sqlite3_stmt* pStatement, int pIndex) {
  return Sqlite().BindNull(pStatement, pIndex);
}
int sqlite3_column_type(sqlite3_stmt* pStatement, int pColumn) {
  return Sqlite().ColumnType(pStatement, pColumn);
}
int sqlite3_column_bytes(sqlite3_stmt* pStatement, int pColumn) {
  return Sqlite().ColumnBytes(pStatement, pColumn);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* pStatement, int pColumn) {
  return Sqlite().ColumnInt64(pStatement, pColumn);
}
// The text stays SQLite's: a caller must copy it before stepping, resetting or finalizing the
// statement.
const unsigned char* sqlite3_column_text(sqlite3_stmt* pStatement, int pColumn) {
  return Sqlite().ColumnText(pStatement, pColumn);
}
int sqlite3_changes(sqlite3* pDatabase) {
  return Sqlite().Changes(pDatabase);
}
// The message belongs to the connection and may be replaced by the next call on it, so read it
// right after the failure.
const char* sqlite3_errmsg(sqlite3* pDatabase) {
  return Sqlite().Errmsg(pDatabase);
}
// Needs only a result code, so it also serves where there is no connection to ask.
const char* sqlite3_errstr(int pCode) {
  return Sqlite().Errstr(pCode);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
