// orbisto db: the offline data's own subcommand (info, update, install, build).
#pragma once

#include <orbisto/offline.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TDbOptions {
  std::string Format;  // info: table or json
  // update
  std::string URL;
  bool Force = false;
  std::uint64_t MaxBytes = 2ull << 30;
  int StallSeconds = 60;
  bool Quiet = false;
  // build
  std::vector<std::string> ASNCSV;
  std::vector<std::string> CityCSV;
  std::vector<std::string> ZonesFor;
  std::string GeoTz;
  std::string SourceVersion;
  std::string Output;
  std::string Date;
  std::string Licence;
  std::string Attribution;
};

// Registers "db" and its subcommands; the returned command is parsed when "db" was named.
// A database file as JSON: role, path, usable, type, build date and any problem; pFull adds
// its setting, whether it is required, its size, records, description, licence and credit.
nlohmann::ordered_json DatabaseFileJSON(const TOrbistoDatabaseFile& pFile, bool pFull);

CLI::App* AddDb(CLI::App& pApp, TDbOptions& pOptions);
int RunDb(const CLI::App& pDb, const TDbOptions& pOptions);

}  // namespace orbisto::cli
