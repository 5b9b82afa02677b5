// The installer's data tool: "orbisto db build" without the rest of the command, so
// scripts/install-data can build the offline data before anything else is compiled.
//
//   orbisto-data db build --asn-csv FILE... -o OUT.mmdb [--date yyyy-mm-dd] [--allow-overlap]
//   orbisto-data db build --city-csv FILE... -o OUT.mmdb [--date yyyy-mm-dd] [--allow-overlap]
//   orbisto-data db build --zones-for CITY.mmdb... --geo-tz NODE_MODULES -o OUT
//                         [--source-version V]
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "lookup/helpers/data_build.h"

namespace {

int Usage() {
  std::fputs(
      "usage: orbisto-data db build (--asn-csv FILE... | --city-csv FILE... | --zones-for "
      "CITY.mmdb... --geo-tz DIR) -o OUT [--date yyyy-mm-dd] [--source-version V] "
      "[--allow-overlap]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using TDataBuildRequest = orbisto::TOrbistoDataBuild;
  if (argc < 3 || std::string_view(argv[1]) != "db" || std::string_view(argv[2]) != "build") {
    return Usage();
  }
  TDataBuildRequest request;
  bool kindGiven = false;
  std::string* value = nullptr;
  bool list = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto kind = [&](TDataBuildRequest::TKind pKind) {
      request.Kind = pKind;
      list = true;
      value = nullptr;
      const bool twice = kindGiven;
      kindGiven = true;
      return !twice;
    };
    bool ok = true;
    if (argument == "--asn-csv") {
      ok = kind(TDataBuildRequest::TKind::ASN);
    } else if (argument == "--city-csv") {
      ok = kind(TDataBuildRequest::TKind::City);
    } else if (argument == "--zones-for") {
      ok = kind(TDataBuildRequest::TKind::Zones);
    } else if (argument == "-o" || argument == "--output") {
      value = &request.Output;
    } else if (argument == "--date") {
      value = &request.Date;
    } else if (argument == "--geo-tz") {
      value = &request.NodeModules;
    } else if (argument == "--source-version") {
      value = &request.SourceVersion;
    } else if (argument == "--allow-overlap") {
      request.AllowOverlap = true;
      value = nullptr;
      list = false;
      continue;
    } else if (value != nullptr) {
      *value = argument;
      value = nullptr;
      list = false;
      continue;
    } else if (list && !argument.starts_with("-")) {
      request.Inputs.emplace_back(argument);
      continue;
    } else {
      ok = false;
    }
    if (!ok) {
      return Usage();
    }
    if (value != nullptr) {
      list = false;
    }
  }
  if (!kindGiven || value != nullptr) {
    return Usage();
  }
  try {
    std::printf("%s\n", orbisto::RunDataBuild(request).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbisto-data: %s\n", e.what());
    return 1;
  }
}
