// SQLite is opened on first use (sqlite_loader.cpp); the cache asks for it before anything else.
#pragma once

namespace orbisto {

// Opens SQLite unless it is open already; raises std::runtime_error naming it when it cannot.
void LoadSqlite();

}  // namespace orbisto
