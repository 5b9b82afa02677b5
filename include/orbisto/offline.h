// The files the offline database reads, with what their metadata says. Public because front
// ends list them (the command's "services"), and reading a database's metadata is the
// library's job, not a front end's.
#pragma once

#include <string>
#include <vector>

namespace orbisto {

struct TOrbistoDatabaseFile {
  std::string Role;     // "city (IPv4)", "city (IPv6)", "city", "asn"
  std::string Setting;  // the variable that names it; empty for the installed default data
  std::string Path;
  bool Usable = false;    // the file opened as a database
  std::string Type;       // the metadata's database_type
  std::string BuildDate;  // UTC date of the metadata's build_epoch, "yyyy-mm-dd"
  std::string Problem;    // why it is not usable
};

// As the settings stand now (ORBISTO_MMDB_FILE, ORBISTO_MMDB_ASN_FILE, or the installed data):
// the city file or files, then the ASN file when one is set. Never raises for a bad file.
std::vector<TOrbistoDatabaseFile> OrbistoOfflineDatabaseFiles();

}  // namespace orbisto
