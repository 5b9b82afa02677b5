// -f geojson: what GIS tools read. Features stream out as they come, one a line.
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// The constructor opens the collection and Finish closes it, so the output is complete JSON only
// after Finish. The output and the mask are held by reference and must outlive the writer.
class TGeoJSONWriter : public TResultWriter {
 public:
  TGeoJSONWriter(TOutput& pOutput, const TOrbistoKeyMask& pMask, TExtraColumn pExtra)
      : FOutput(pOutput), FMask(pMask), FExtra(std::move(pExtra)) {
    FOutput.Buffer() += "{\"type\":\"FeatureCollection\",\"features\":[";
  }

  void Write(TOrbistoBatchResult&& pResult) override {
    if (!pResult.Succeeded()) {
      return;
    }
    const IOrbistoResponse& record = *pResult.Record;
    // An unplaced record is no point; a real 0,0 is.
    if (!record.HasPosition()) {
      return;
    }
    const std::string latitude = OrbistoFieldText(record, TOrbistoField::Latitude);
    const std::string longitude = OrbistoFieldText(record, TOrbistoField::Longitude);
    std::string json = record.ToJSON();
    // The mask edits only this text; the coordinates came from the record, so the geometry does
    // not depend on it.
    FMask.ApplyToRecord(json);
    std::string& out = FOutput.Buffer();
    // The comma goes before a feature because the last one is not known in advance. Skipped
    // results do not count, so none leaves a stray comma.
    out += FCount++ == 0 ? "\n" : ",\n";
    out += "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[";
    // GeoJSON puts longitude first.
    out += longitude + "," + latitude + "]},\"properties\":";
    if (FExtra.Name.empty()) {
      out += json;
    } else {
      // Dropping the closing brace lets the extra member join the same object: {"a":1} becomes
      // {"a":1,"name":"value"}.
      json.pop_back();
      out += json + ",\"" + FExtra.Name + "\":" + JSONString(FExtra.Value(pResult)) + "}";
    }
    out += '}';
    FOutput.EndOfItem();
  }

  void Finish() override {
    FOutput.Buffer() += FCount == 0 ? "]}\n" : "\n]}\n";
    FOutput.Flush();
  }

 private:
  TOutput& FOutput;
  const TOrbistoKeyMask& FMask;
  TExtraColumn FExtra;
  std::size_t FCount = 0;
};

}  // namespace

std::unique_ptr<TResultWriter> MakeGeoJSONWriter(TOutput& pOutput, const TOrbistoKeyMask& pMask,
                                                 TExtraColumn pExtra) {
  return std::make_unique<TGeoJSONWriter>(pOutput, pMask, std::move(pExtra));
}

}  // namespace orbisto::cli
